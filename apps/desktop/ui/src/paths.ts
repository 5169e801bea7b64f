// File kinds and path helpers shared by every component of the page. Paths
// are the backend's absolute paths; both "/" and "\" count as separators.

const IMAGE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico', 'tiff', 'tif', 'svg']);

const BINARY_EXTENSIONS = new Set([
  'png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico', 'tiff', 'tif', 'pdf',
  'mp4', 'mov', 'avi', 'mkv', 'webm', 'mp3', 'ogg', 'wav', 'flac', 'aac',
  'wasm', 'zip', 'tar', 'gz', 'tgz', '7z', 'rar', 'exe', 'dll', 'so', 'dylib',
  'lib', 'a', 'o', 'woff', 'woff2', 'ttf', 'otf', 'db', 'sqlite', 'sqlite3',
]);

const MARKDOWN_EXTENSIONS = new Set(['md', 'mdx']);
const DIAGRAM_EXTENSIONS = new Set(['mmd', 'mermaid']);
/** The extensions the backend hands to a language server; no server ever takes the others. */
const LANGUAGE_SERVER_EXTENSIONS = new Set(['ts', 'mts', 'cts', 'tsx', 'js', 'mjs', 'cjs', 'jsx']);

export type FileKind = 'image' | 'pdf' | 'binary' | 'text';

/** The lower-cased text after the last "." of the path; "" when the path has
 * no dot. */
export function fileExtension(path: string): string {
  const dot = path.lastIndexOf('.');
  return dot < 0 ? '' : path.slice(dot + 1).toLowerCase();
}

export function isImageFile(path: string): boolean {
  return IMAGE_EXTENSIONS.has(fileExtension(path));
}

export function isPdfFile(path: string): boolean {
  return fileExtension(path) === 'pdf';
}

/** Images and PDF files are binary too. */
export function isBinaryFile(path: string): boolean {
  return BINARY_EXTENSIONS.has(fileExtension(path));
}

/** Only text files are read as text, edited, synchronised and saved. */
export function isTextFile(path: string): boolean {
  return !isBinaryFile(path);
}

export function isMarkdownFile(path: string): boolean {
  return MARKDOWN_EXTENSIONS.has(fileExtension(path));
}

/** Whether a language server can take the file: the page syncs it at once only then. */
export function isLanguageServerFile(path: string): boolean {
  return LANGUAGE_SERVER_EXTENSIONS.has(fileExtension(path));
}

export function isDiagramFile(path: string): boolean {
  return DIAGRAM_EXTENSIONS.has(fileExtension(path));
}

/** A text file with a preview: markdown or diagram. */
export function isPreviewableFile(path: string): boolean {
  return isMarkdownFile(path) || isDiagramFile(path);
}

export function fileKind(path: string): FileKind {
  if (isImageFile(path)) return 'image';
  if (isPdfFile(path)) return 'pdf';
  if (isBinaryFile(path)) return 'binary';
  return 'text';
}

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
}

function isSeparator(ch: string | undefined): boolean {
  return ch === '/' || ch === '\\';
}

/** The text after the last separator (the whole path when it has none). */
export function baseName(path: string): string {
  const cut = lastSeparator(path);
  return cut < 0 ? path : path.slice(cut + 1);
}

/** The text before the last separator; the path itself when it has none or
 * its only one is the first character. */
export function parentPath(path: string): string {
  const cut = lastSeparator(path);
  return cut <= 0 ? path : path.slice(0, cut);
}

/** The separator a folder's path already uses: "/" when it holds one, else "\". */
export function separatorOf(folder: string): string {
  return folder.includes('/') ? '/' : '\\';
}

export function joinPath(folder: string, name: string): string {
  return folder + separatorOf(folder) + name;
}

/** The path relative to the workspace root, without a leading separator; the
 * path itself with no root, outside the root, or equal to it. */
export function relativeToWorkspace(path: string, root: string | null | undefined): string {
  if (!root || !path.startsWith(root)) return path;
  let rest = path.slice(root.length);
  if (isSeparator(rest[0])) rest = rest.slice(1);
  return rest === '' ? path : rest;
}

/** The new path of `path` after `from` moved to `to`, or null when the path
 * is not `from` nor inside it. */
export function remapPath(path: string, from: string, to: string): string | null {
  if (path === from) return to;
  if (path.startsWith(from) && isSeparator(path[from.length])) return to + path.slice(from.length);
  return null;
}

export function isSameOrInside(path: string, folder: string): boolean {
  return path === folder || (path.startsWith(folder) && isSeparator(path[folder.length]));
}
