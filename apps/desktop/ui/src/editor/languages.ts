import type { Extension } from '@codemirror/state';
import { StreamLanguage } from '@codemirror/language';
import { javascript } from '@codemirror/lang-javascript';
import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { rust } from '@codemirror/lang-rust';
import { python } from '@codemirror/lang-python';
import { json } from '@codemirror/lang-json';
import { yaml } from '@codemirror/lang-yaml';
import { css } from '@codemirror/lang-css';
import { html } from '@codemirror/lang-html';
import { toml } from '@codemirror/legacy-modes/mode/toml';
import { shell } from '@codemirror/legacy-modes/mode/shell';

/** The language modes the editor knows, named for tests and the status of a file. */
export type LanguageModeId =
  | 'typescript'
  | 'tsx'
  | 'javascript'
  | 'jsx'
  | 'markdown'
  | 'rust'
  | 'python'
  | 'json'
  | 'yaml'
  | 'css'
  | 'html'
  | 'toml'
  | 'shell';

const MODE_BY_EXTENSION: Readonly<Record<string, LanguageModeId>> = {
  ts: 'typescript',
  tsx: 'tsx',
  js: 'javascript',
  mjs: 'javascript',
  cjs: 'javascript',
  jsx: 'jsx',
  md: 'markdown',
  mdx: 'markdown',
  rs: 'rust',
  py: 'python',
  pyw: 'python',
  json: 'json',
  jsonc: 'json',
  yaml: 'yaml',
  yml: 'yaml',
  css: 'css',
  scss: 'css',
  less: 'css',
  html: 'html',
  htm: 'html',
  toml: 'toml',
  sh: 'shell',
  bash: 'shell',
  zsh: 'shell',
  fish: 'shell',
};

/** The lower-cased text after the last "." of the file's name; "" when there is none. */
export function fileExtension(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

/** The mode for a path, or null for plain text. */
export function languageModeFor(path: string): LanguageModeId | null {
  const ext = fileExtension(path);
  return Object.prototype.hasOwnProperty.call(MODE_BY_EXTENSION, ext) ? MODE_BY_EXTENSION[ext] : null;
}

// Stream languages are stateless definitions; build each once.
let tomlLanguage: StreamLanguage<unknown> | null = null;
let shellLanguage: StreamLanguage<unknown> | null = null;

/** The CodeMirror extension of a mode. */
export function languageExtension(mode: LanguageModeId): Extension {
  switch (mode) {
    case 'typescript':
      return javascript({ typescript: true });
    case 'tsx':
      return javascript({ typescript: true, jsx: true });
    case 'javascript':
      return javascript();
    case 'jsx':
      return javascript({ jsx: true });
    case 'markdown':
      // GitHub's dialect: task boxes, tables, strikethrough and bare links.
      return markdown({ base: markdownLanguage });
    case 'rust':
      return rust();
    case 'python':
      return python();
    case 'json':
      return json();
    case 'yaml':
      return yaml();
    case 'css':
      return css();
    case 'html':
      return html();
    case 'toml':
      tomlLanguage ??= StreamLanguage.define(toml) as StreamLanguage<unknown>;
      return tomlLanguage;
    case 'shell':
      shellLanguage ??= StreamLanguage.define(shell) as StreamLanguage<unknown>;
      return shellLanguage;
  }
}

/** The language extension for a path: an empty list for plain text. */
export function languageForPath(path: string): Extension {
  const mode = languageModeFor(path);
  return mode === null ? [] : languageExtension(mode);
}
