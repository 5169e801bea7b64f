import type { DocumentSymbol } from '../types';
import { breadcrumbSegments } from './surface';
import styles from './EditorArea.module.css';

export interface BreadcrumbProps {
  path: string;
  workspacePath: string | null;
  symbols: readonly DocumentSymbol[];
  onSymbolNavigate(symbol: DocumentSymbol): void;
}

export function Breadcrumb({ path, workspacePath, symbols, onSymbolNavigate }: BreadcrumbProps) {
  const segments = breadcrumbSegments(path, workspacePath);
  return (
    <nav className={styles.breadcrumb} aria-label="Breadcrumb">
      <div className={styles.crumbPath} title={path}>
        {segments.map((segment, index) => (
          <span key={index} className={styles.crumbSegment}>
            {index > 0 && <span className={styles.crumbSeparator}>/</span>}
            <span className={index === segments.length - 1 ? styles.crumbCurrent : undefined}>{segment}</span>
          </span>
        ))}
      </div>
      {symbols.length > 0 && (
        <div className={styles.crumbSymbols}>
          {symbols.map((symbol, index) => (
            <span key={`${index}:${symbol.name}`} className={styles.crumbSegment}>
              <span className={styles.crumbSeparator}>/</span>
              <button type="button" className={styles.crumbSymbol} onClick={() => onSymbolNavigate(symbol)}>
                {symbol.name}
              </button>
            </span>
          ))}
        </div>
      )}
    </nav>
  );
}
