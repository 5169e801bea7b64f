// Defaults of the workspace settings the views fall back on.

export const DEFAULT_FONT_SIZE = 13;
