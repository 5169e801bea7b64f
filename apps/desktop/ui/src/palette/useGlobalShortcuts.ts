import { useEffect, useRef } from 'react';
import { keyOrigin, resolveShortcut, type ShortcutAction, type ShortcutState } from './shortcuts';

/** Installs the page's key-down handler on the window. The state and the
 * action runner are read afresh at every key press. */
export function useGlobalShortcuts(state: ShortcutState, run: (action: ShortcutAction) => void): void {
  const latest = useRef({ state, run });
  latest.current = { state, run };

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const action = resolveShortcut(event, keyOrigin(event.target), latest.current.state);
      if (action === null) return;
      event.preventDefault();
      latest.current.run(action);
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);
}
