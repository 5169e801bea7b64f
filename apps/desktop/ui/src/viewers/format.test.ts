import { describe, expect, it } from 'vitest';
import { base64ToBytes, failureText, formatSize, imageDataUrl, imageMimeType, zoomIn, zoomOut } from './format';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
  ])('%d bytes -> %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('image data URLs', () => {
  it.each([
    ['/w/a.PNG', 'image/png'],
    ['/w/a.jpeg', 'image/jpeg'],
    ['/w/a.svg', 'image/svg+xml'],
    ['/w/a.ico', 'image/x-icon'],
    ['/w/a.tif', 'image/tiff'],
    ['/w/a.unknown', 'image/png'],
    ['/w.d/noext', 'image/png'],
  ])('%s is %s', (path, mime) => {
    expect(imageMimeType(path)).toBe(mime);
  });

  it('builds the data URL from the MIME type and the base64 text', () => {
    expect(imageDataUrl('/w/a.gif', 'R0lG')).toBe('data:image/gif;base64,R0lG');
  });
});

describe('PDF helpers', () => {
  it('zooms through the six steps and stops at the ends', () => {
    let zoom = 1;
    zoom = zoomOut(zoomOut(zoomOut(zoom)));
    expect(zoom).toBe(0.5);
    expect(zoomOut(zoom)).toBe(0.5);
    const up: number[] = [];
    for (let i = 0; i < 6; i += 1) up.push((zoom = zoomIn(zoom)));
    expect(up).toEqual([0.75, 1, 1.25, 1.5, 2, 2]);
  });

  it('decodes base64 into bytes', () => {
    expect(Array.from(base64ToBytes('JVBERg=='))).toEqual([0x25, 0x50, 0x44, 0x46]);
  });

  it('shows a failure by its message, else as text', () => {
    expect(failureText({ kind: 'NotFound', message: 'File not found: /w/a.png' })).toBe('File not found: /w/a.png');
    expect(failureText('unknown command')).toBe('unknown command');
    expect(failureText(new Error('boom'))).toBe('boom');
    expect(failureText({ kind: 'WorkspaceNotOpen' })).toBe('{"kind":"WorkspaceNotOpen"}');
  });
});
