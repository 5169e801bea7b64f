import { useFocusReturn } from '../shared/focusReturn';
import styles from './TaskViews.module.css';

interface Props {
  checked: boolean;
  /** The list reports the pressed state; the board's cards do not. */
  pressed?: boolean;
  /** Part of a row or card that is reached by the arrows (Space ticks there): no Tab stop of
   * its own. */
  inRow?: boolean;
  onToggle: () => void;
}

/** The round checkbox of a task row or card. */
export function TaskCheckbox({ checked, pressed = false, inRow = false, onToggle }: Props) {
  // A ticked task can leave a filtered list with the focus.
  useFocusReturn();
  return (
    <button
      type="button"
      className={`${styles.checkbox} ${checked ? styles.checkboxChecked : ''}`}
      aria-label={checked ? 'Mark task as to do' : 'Mark task as done'}
      aria-pressed={pressed ? checked : undefined}
      tabIndex={inRow ? -1 : undefined}
      onClick={onToggle}
    >
      {checked ? '✓' : ''}
    </button>
  );
}
