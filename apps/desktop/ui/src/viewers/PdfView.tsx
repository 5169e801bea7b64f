// The PDF viewer. This module is its own chunk: the editor area imports it on
// first use, and pdf.js comes with it.

import { useEffect, useRef, useState } from 'react';
import { GlobalWorkerOptions, getDocument, type PDFDocumentProxy, type RenderTask } from 'pdfjs-dist';
// The worker ships as a module file of the page's own bundle.
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';
import { readFileBase64 } from '../commands';
import { baseName } from '../paths';
import { base64ToBytes, failureText, PDF_ZOOM_STEPS, zoomIn, zoomOut } from './format';
import styles from './viewers.module.css';

GlobalWorkerOptions.workerSrc = workerUrl;

const MIN_ZOOM = PDF_ZOOM_STEPS[0];
const MAX_ZOOM = PDF_ZOOM_STEPS[PDF_ZOOM_STEPS.length - 1];

export default function PdfView({ path }: { path: string }) {
  const [doc, setDoc] = useState<PDFDocumentProxy | null>(null);
  const [pageCount, setPageCount] = useState(0);
  const [page, setPage] = useState(1);
  const [zoom, setZoom] = useState(1);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const renderRef = useRef<RenderTask | null>(null);

  // Open the document of the current path; a document that arrives for a
  // path left meanwhile is destroyed.
  useEffect(() => {
    let current = true;
    let opened: PDFDocumentProxy | null = null;
    setDoc(null);
    setPageCount(0);
    setError(null);
    setLoading(true);
    setPage(1);
    (async () => {
      try {
        const data = base64ToBytes(await readFileBase64(path));
        if (!current) return;
        const loaded = await getDocument({ data, useWasm: false, isEvalSupported: false }).promise;
        if (!current) {
          void loaded.destroy();
          return;
        }
        opened = loaded;
        setDoc(loaded);
        setPageCount(loaded.numPages);
        setLoading(false);
      } catch (failure) {
        if (!current) return;
        setError(failureText(failure));
        setLoading(false);
      }
    })();
    return () => {
      current = false;
      renderRef.current?.cancel();
      renderRef.current = null;
      if (opened) void opened.destroy();
    };
  }, [path]);

  // Draw the page whenever the document, the page or the zoom changes.
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!doc || !canvas) return;
    let current = true;
    (async () => {
      try {
        const pdfPage = await doc.getPage(page);
        if (!current) return;
        const viewport = pdfPage.getViewport({ scale: zoom });
        renderRef.current?.cancel();
        canvas.width = Math.floor(viewport.width);
        canvas.height = Math.floor(viewport.height);
        const task = pdfPage.render({ canvas, viewport });
        renderRef.current = task;
        await task.promise;
        if (renderRef.current === task) renderRef.current = null;
      } catch (failure) {
        if ((failure as { name?: string } | null)?.name === 'RenderingCancelledException') return;
        console.error('PDF render error:', failure);
      }
    })();
    return () => {
      current = false;
    };
  }, [doc, page, zoom]);

  return (
    <div className={styles.viewer} data-testid="pdf-view">
      <div className={styles.toolbar}>
        <span className={styles.fileName} title={path}>
          {baseName(path)}
        </span>
        <div className={styles.toolbarGroup}>
          <button
            type="button"
            className={styles.toolButton}
            title="Previous page"
            disabled={page <= 1}
            onClick={() => setPage((p) => Math.max(1, p - 1))}
          >
            ‹
          </button>
          <span className={styles.toolText} data-testid="pdf-page">
            {page} / {pageCount === 0 ? '—' : pageCount}
          </span>
          <button
            type="button"
            className={styles.toolButton}
            title="Next page"
            disabled={page >= pageCount}
            onClick={() => setPage((p) => Math.min(pageCount, p + 1))}
          >
            ›
          </button>
          <span className={styles.toolDivider} aria-hidden="true" />
          <button
            type="button"
            className={styles.toolButton}
            title="Zoom out"
            disabled={zoom <= MIN_ZOOM}
            onClick={() => setZoom(zoomOut)}
          >
            −
          </button>
          <span className={styles.toolText} data-testid="pdf-zoom">
            {Math.round(zoom * 100)}%
          </span>
          <button
            type="button"
            className={styles.toolButton}
            title="Zoom in"
            disabled={zoom >= MAX_ZOOM}
            onClick={() => setZoom(zoomIn)}
          >
            +
          </button>
        </div>
      </div>
      <div className={styles.pdfArea}>
        {loading ? (
          <div className={styles.placeholder}>Loading PDF…</div>
        ) : error !== null ? (
          <div className={styles.pdfError} role="alert">
            {error}
          </div>
        ) : (
          <canvas ref={canvasRef} className={styles.pdfCanvas} />
        )}
      </div>
    </div>
  );
}
