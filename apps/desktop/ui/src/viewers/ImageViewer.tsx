import { useEffect, useState } from 'react';
import { readFileBase64 } from '../commands';
import { baseName } from '../paths';
import { failureText, imageDataUrl } from './format';
import styles from './viewers.module.css';

type ImageZoom = 'fit' | 'actual';

/** Shows an image file as a data URL, fitted to the area or at natural size. */
export function ImageViewer({ path }: { path: string }) {
  const [source, setSource] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [zoom, setZoom] = useState<ImageZoom>('fit');

  useEffect(() => {
    setSource(null);
    setError(null);
    // The latest answer to arrive is applied, whichever path it was for.
    readFileBase64(path).then(
      (data) => setSource(imageDataUrl(path, data)),
      (failure) => setError(failureText(failure)),
    );
  }, [path]);

  const name = baseName(path);
  return (
    <div className={styles.viewer} data-testid="image-viewer">
      <div className={styles.toolbar}>
        <span className={styles.fileName} title={path}>
          {name}
        </span>
        <div className={styles.toolbarGroup}>
          <button
            type="button"
            className={zoom === 'fit' ? `${styles.toolButton} ${styles.toolActive}` : styles.toolButton}
            title="Fit to window"
            aria-pressed={zoom === 'fit'}
            onClick={() => setZoom('fit')}
          >
            Fit
          </button>
          <button
            type="button"
            className={zoom === 'actual' ? `${styles.toolButton} ${styles.toolActive}` : styles.toolButton}
            title="Actual size"
            aria-pressed={zoom === 'actual'}
            onClick={() => setZoom('actual')}
          >
            1:1
          </button>
        </div>
      </div>
      <div className={zoom === 'fit' ? `${styles.imageArea} ${styles.imageFit}` : styles.imageArea}>
        {error !== null ? (
          <div className={styles.error} role="alert">
            {error}
          </div>
        ) : source !== null ? (
          <img
            className={zoom === 'fit' ? styles.imageFitted : styles.imageActual}
            src={source}
            alt={name}
            draggable={false}
          />
        ) : (
          <div className={styles.placeholder}>Loading…</div>
        )}
      </div>
    </div>
  );
}
