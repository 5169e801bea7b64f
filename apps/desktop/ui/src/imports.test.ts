// The feature folders share code through src/shared/; none reaches into the workbench, which
// composes them.
// @ts-expect-error -- Vitest runs under Node, but the page's type set has no Node declarations
import { readdirSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

type Entry = { name: string; isDirectory(): boolean };

const src = new URL('./', import.meta.url);
const workbench = new URL('./workbench/', import.meta.url).href;

function sources(dir: URL): URL[] {
  return (readdirSync(dir, { withFileTypes: true }) as Entry[]).flatMap((entry) =>
    entry.isDirectory()
      ? sources(new URL(`${entry.name}/`, dir))
      : /\.tsx?$/.test(entry.name)
        ? [new URL(entry.name, dir)]
        : [],
  );
}

/** Every relative import of the feature folders, as "file -> specifier". */
function featureImports(): { file: URL; line: string }[] {
  const found: { file: URL; line: string }[] = [];
  for (const entry of readdirSync(src, { withFileTypes: true }) as Entry[]) {
    if (!entry.isDirectory() || entry.name === 'workbench') continue;
    for (const file of sources(new URL(`${entry.name}/`, src))) {
      const text: string = readFileSync(file, 'utf8');
      for (const [, specifier] of text.matchAll(/(?:\bfrom|\bimport)\s*\(?\s*['"](\.{1,2}\/[^'"]+)['"]/g)) {
        found.push({ file: new URL(specifier, file), line: `${file.href.slice(src.href.length)} -> ${specifier}` });
      }
    }
  }
  return found;
}

describe('feature folders', () => {
  it('import nothing from workbench/', () => {
    const imports = featureImports();
    // The scan sees the imports it is meant to judge, static and dynamic.
    expect(imports.map((i) => i.line)).toEqual(
      expect.arrayContaining(['diagrams/useDiagrams.ts -> ../shared/focusReturn', 'editor/LazyCodeEditor.tsx -> ./CodeEditor']),
    );
    expect(imports.filter((i) => i.file.href.startsWith(workbench)).map((i) => i.line)).toEqual([]);
  });
});
