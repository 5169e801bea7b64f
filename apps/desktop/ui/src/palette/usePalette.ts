import { useCallback, useState } from 'react';

/** Whether the command palette is open. */
export function usePalette() {
  const [isOpen, setOpen] = useState(false);
  const open = useCallback(() => setOpen(true), []);
  const close = useCallback(() => setOpen(false), []);
  const toggle = useCallback(() => setOpen((value) => !value), []);
  return { isOpen, open, close, toggle };
}

export type Palette = ReturnType<typeof usePalette>;
