// One entry of the command palette.

export type PaletteGroup = 'Commands' | 'Tabs' | 'Recent Files' | 'Files' | 'Symbols';

export interface PaletteItem {
  /** "command:<name>", or "tab:", "recent:", "file:", "symbol:" and the path
   * (symbols: path, start line, start column and name joined by ":"). */
  id: string;
  label: string;
  detail?: string;
  /** A small badge on the right. */
  hint?: string;
  /** A key combination shown on the right. */
  shortcut?: string;
  /** Further texts the query is matched against. */
  keywords?: string[];
  group: PaletteGroup;
  onSelect: () => void;
}
