// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { FocusGuard } from './focusReturn';

// jsdom lays nothing out: an element counts as shown unless it is hidden.
HTMLElement.prototype.getClientRects = function (this: HTMLElement) {
  return (this.closest('[hidden]') ? [] : [{}]) as unknown as DOMRectList;
};

function page(html: string): FocusGuard {
  document.body.innerHTML = html;
  const guard = new FocusGuard(document, (run) => run());
  document.addEventListener('focusin', (event) => guard.noteFocus(event.target));
  return guard;
}

const byId = (id: string) => document.getElementById(id) as HTMLElement;

describe('FocusGuard', () => {
  let guard: FocusGuard;
  beforeEach(() => {
    guard = page(`
      <div role="tree"><div id="row1" data-tree-row tabindex="-1"></div><div id="row2" data-tree-row tabindex="0"></div></div>
      <div class="cm-editor"><div id="editor" class="cm-content" contenteditable="true" tabindex="0"></div></div>
      <div id="layer" data-focus-layer><input id="field"></div>`);
  });

  it('returns the focus from a closed layer to where it was before the layer', () => {
    byId('row1').focus();
    byId('field').focus();
    byId('layer').remove();
    expect(document.activeElement).toBe(document.body);
    expect(guard.settle()).toBe(byId('row1'));
    expect(document.activeElement).toBe(byId('row1'));
  });

  it.each([
    // what is gone besides the layer → where the focus lands
    [['row1'], 'editor'],
    [['row1', 'editor'], 'row2'],
  ])('falls back when %j went away: %s', (gone, expected) => {
    byId('row1').focus();
    byId('field').focus();
    byId('layer').remove();
    for (const id of gone) byId(id).closest('.cm-editor, [data-tree-row]')!.remove();
    guard.settle();
    expect(document.activeElement).toBe(byId(expected));
  });

  it("prefers the centre view's home to the editor", () => {
    byId('editor').focus();
    byId('field').focus();
    byId('layer').remove();
    byId('editor').parentElement!.remove();
    const home = document.createElement('section');
    home.tabIndex = -1;
    home.setAttribute('data-focus-home', '');
    document.body.append(home);
    guard.settle();
    expect(document.activeElement).toBe(home);
  });

  it('puts the focus back when its element was removed outside any layer', () => {
    byId('row1').focus();
    byId('row1').remove();
    guard.settle();
    expect(document.activeElement).toBe(byId('editor'));
  });

  it('leaves the body alone after a deliberate blur, and a held focus alone', () => {
    byId('editor').focus();
    byId('editor').blur();
    expect(guard.settle()).toBeNull();
    expect(document.activeElement).toBe(document.body);
    byId('row1').focus();
    byId('layer').remove();
    expect(guard.settle()).toBeNull();
    expect(document.activeElement).toBe(byId('row1'));
  });

  it('skips a remembered element that is hidden now', () => {
    byId('row1').focus();
    byId('field').focus();
    byId('layer').remove();
    byId('row1').setAttribute('hidden', '');
    guard.settle();
    expect(document.activeElement).toBe(byId('editor'));
  });
});
