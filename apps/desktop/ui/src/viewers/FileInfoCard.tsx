import { useEffect, useState } from 'react';
import { getFileMetadata, openExternally } from '../commands';
import { baseName } from '../paths';
import type { FileMetadata } from '../types';
import { failureText, formatSize } from './format';
import styles from './viewers.module.css';

/** The card for a binary file the page cannot show. */
export function FileInfoCard({ path }: { path: string }) {
  const [metadata, setMetadata] = useState<FileMetadata | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    setMetadata(null);
    setError(null);
    getFileMetadata(path).then(setMetadata, (failure) => setError(failureText(failure)));
  }, [path]);

  const openOutside = () => {
    openExternally(path).catch((failure) => console.error('Failed to open externally:', failure));
  };

  return (
    <div className={styles.infoArea} data-testid="file-info-card">
      <div className={styles.card}>
        <svg className={styles.fileIcon} viewBox="0 0 24 24" aria-hidden="true">
          <path
            d="M6 2h8l5 5v13a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm7 1.5V8h4.5"
            fill="none"
            stroke="currentColor"
            strokeWidth="1.4"
            strokeLinejoin="round"
          />
        </svg>
        <div className={styles.cardName} title={path}>
          {baseName(path)}
        </div>
        {error !== null && (
          <div className={styles.error} role="alert">
            {error}
          </div>
        )}
        {metadata && (
          <dl className={styles.cardRows}>
            <dt>Type</dt>
            <dd>{metadata.mime_type}</dd>
            <dt>Size</dt>
            <dd>{formatSize(metadata.size_bytes)}</dd>
            <dt>Modified</dt>
            <dd>{metadata.last_modified}</dd>
          </dl>
        )}
        <button type="button" className={styles.primaryButton} onClick={openOutside}>
          Open Externally
        </button>
      </div>
    </div>
  );
}
