import { useEffect, useRef, useState } from 'react';
import styles from './FileTreeSidebar.module.css';

interface Props {
  kind: 'file' | 'directory';
  /** A name to start with (the one a failed attempt used). */
  initial?: string;
  indent: number;
  onSubmit: (name: string) => void;
  onCancel: () => void;
}

/** The tree's inline name field for a new file or folder. */
export function InlineEntryInput({ kind, initial, indent, onSubmit, onCancel }: Props) {
  const [value, setValue] = useState(initial ?? '');
  const input = useRef<HTMLInputElement>(null);
  // Enter or Escape already settled the field; its blur must not do it again.
  const settled = useRef(false);
  useEffect(() => input.current?.focus(), []);

  const settle = (submit: boolean) => {
    if (settled.current) return;
    settled.current = true;
    if (submit) onSubmit(value);
    else onCancel();
  };

  return (
    <div className={styles.inputRow} style={{ paddingLeft: indent }}>
      <span className={styles.badge}>{kind === 'file' ? 'File' : 'Folder'}</span>
      <input
        ref={input}
        className={styles.entryInput}
        value={value}
        spellCheck={false}
        placeholder={kind === 'file' ? 'untitled.md' : 'new-folder'}
        aria-label={kind === 'file' ? 'New file name' : 'New folder name'}
        onChange={(event) => setValue(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            settle(true);
          } else if (event.key === 'Escape') {
            event.preventDefault();
            event.stopPropagation();
            settle(false);
          }
        }}
        onBlur={() => settle(value.trim() !== '')}
      />
    </div>
  );
}
