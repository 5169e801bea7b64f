// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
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

  describe('a modal dialog', () => {
    const openDialog = () => {
      document.body.insertAdjacentHTML(
        'beforeend',
        '<div id="modal" data-focus-layer><div role="dialog" aria-modal="true" tabindex="-1"><button id="ok">OK</button></div></div>',
      );
      byId('ok').focus();
    };

    it.each([
      // where the focus was when it opened, what went away meanwhile → where it lands
      ['field', [], 'field'], // in a panel (the search field): back there, not to the editor before it
      ['row1', [], 'row1'],
      ['field', ['layer'], 'row1'], // the panel closed meanwhile: where it was before the panel
    ])('gives the focus back to %s (gone: %j)', (opener, gone, expected) => {
      byId('row1').focus();
      const from = byId(opener);
      from.focus();
      openDialog();
      for (const id of gone) byId(id).remove();
      byId('modal').remove();
      guard.returnTo(from); // what the dialog's unmount does
      expect(document.activeElement).toBe(byId(expected));
    });

    it('keeps the focus in while open: a lost focus goes to its first control, not out of it', () => {
      byId('row1').focus();
      openDialog();
      byId('ok').insertAdjacentHTML('beforebegin', '<button id="first">Cancel</button>');
      byId('ok').remove();
      expect(guard.settle()).toBe(byId('first'));
      byId('first').remove();
      expect(guard.settle()?.getAttribute('role')).toBe('dialog');
    });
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

describe('FocusGuard requests', () => {
  // The centre pane and a tree; what the centre holds changes per case.
  let guard: FocusGuard;
  let centre: HTMLElement;
  // The guard's checks wait for the page to settle: here, until the case says so.
  let queued: (() => void)[] = [];
  const settle = () => {
    const runs = queued;
    queued = [];
    for (const run of runs) run();
    guard.settle();
  };
  beforeEach(() => {
    guard = page(`
      <div role="tree"><div id="row" data-tree-row tabindex="0"></div></div>
      <button id="other">Search</button>
      <div id="centre" data-focus-centre></div>`);
    centre = byId('centre');
    const deferred = new FocusGuard(document, (run) => queued.push(run));
    document.addEventListener('focusin', (event) => deferred.noteFocus(event.target));
    guard = deferred;
  });
  // A request left waiting would act on the next case's page.
  afterEach(() => guard.notePointer(null));
  const show = (html: string) => {
    centre.innerHTML = html;
    settle(); // what the page's observer does after every change
  };
  const EDITOR = '<div class="cm-editor"><div id="editor" class="cm-content" contenteditable="true" tabindex="0"></div></div>';
  const LOADING = '<div data-focus-pending>Loading…</div>';

  it('waits for an editor whose text is still being read, however long, then takes it there', () => {
    show(EDITOR);
    byId('editor').focus();
    guard.requestFocus('centre');
    show(LOADING); // the tab closed; the next one is still being read
    for (let i = 0; i < 5; i += 1) settle();
    expect(document.activeElement).toBe(document.body);
    expect(guard.requested).toBe(true);
    show(EDITOR);
    expect(document.activeElement).toBe(byId('editor'));
    expect(guard.requested).toBe(false);
  });

  it('goes to the preview when no editor is shown, and to the tree when the centre has nothing', () => {
    show(EDITOR);
    guard.requestFocus('centre');
    show('<div id="preview" data-focus-main tabindex="0"></div>');
    expect(document.activeElement).toBe(byId('preview'));
    show(LOADING);
    guard.requestFocus('centre');
    show('<div>welcome</div>');
    expect(document.activeElement).toBe(byId('row'));
  });

  it('is dropped when the person moves the focus or clicks meanwhile', () => {
    show(LOADING);
    guard.requestFocus('centre');
    byId('other').focus();
    show(EDITOR);
    expect(document.activeElement).toBe(byId('other'));

    show(LOADING);
    guard.requestFocus('centre');
    guard.notePointer(document.body);
    show(EDITOR);
    expect(document.activeElement).toBe(byId('other'));
  });

  it('waits while a dialog holds the focus and is not dropped by it', () => {
    document.body.insertAdjacentHTML(
      'beforeend',
      '<div id="layer" data-focus-layer><div role="dialog" aria-modal="true"><button id="ok">OK</button></div></div>',
    );
    show(LOADING);
    guard.requestFocus('centre');
    byId('ok').focus();
    show(EDITOR);
    expect(document.activeElement).toBe(byId('ok'));
    byId('layer').remove();
    settle();
    expect(document.activeElement).toBe(byId('editor'));
  });

  it('waits for what it comes after, and is dropped when that fails', async () => {
    show(EDITOR);
    byId('row').focus();
    let open!: (ok: boolean) => void;
    guard.requestFocus('centre', new Promise<boolean>((resolve) => (open = resolve)));
    settle();
    expect(document.activeElement).toBe(byId('row'));
    open(true);
    await Promise.resolve();
    settle();
    expect(document.activeElement).toBe(byId('editor'));

    byId('row').focus();
    guard.requestFocus('centre', Promise.resolve(false));
    await Promise.resolve();
    settle();
    expect(guard.requested).toBe(false);
    expect(document.activeElement).toBe(byId('row'));
  });

  it('finds an element named by a selector once it appears', () => {
    guard.requestFocus({ selector: 'input[data-quick]' });
    show('<section data-focus-home tabindex="-1"></section>');
    expect(document.activeElement).not.toBe(centre.querySelector('section'));
    show('<section data-focus-home tabindex="-1"><input data-quick></section>');
    expect(document.activeElement).toBe(centre.querySelector('input'));
  });
});
