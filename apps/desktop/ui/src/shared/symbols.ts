// Keys of outline symbols, shared by the tree's outline and the controller.

import type { DocumentSymbol } from '../types';

export function symbolKey(symbol: DocumentSymbol): string {
  return `${symbol.path}:${symbol.range.start.line}:${symbol.range.start.column}:${symbol.name}`;
}
