import { useFocusReturn } from '../shared/focusReturn';
import styles from './TaskViews.module.css';

interface Props {
  checked: boolean;
  /** The list reports the pressed state; the board's cards do not. */
  pressed?: boolean;
  onToggle: () => void;
}

/** The round checkbox of a task row or card. */
export function TaskCheckbox({ checked, pressed = false, onToggle }: Props) {
  // A ticked task can leave a filtered list with the focus.
  useFocusReturn();
  return (
    <button
      type="button"
      className={`${styles.checkbox} ${checked ? styles.checkboxChecked : ''}`}
      aria-label={checked ? 'Mark task as to do' : 'Mark task as done'}
      aria-pressed={pressed ? checked : undefined}
      onClick={onToggle}
    >
      {checked ? '✓' : ''}
    </button>
  );
}
