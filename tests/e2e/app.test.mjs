// End-to-end checks of the window, the page's security policy and the command bridge.
// They hold for the real application and for the shell's demo program alike:
//   MIVO_E2E_BINARY=/path/to/mivo node --test tests/e2e/

import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { makeHome } from './fixture.mjs';
import { launchApp, postRaw, skipReason, waitForPage } from './harness.mjs';

describe('application window and command bridge', { skip: skipReason, timeout: 120_000 }, () => {
  let app;

  // A private home whose configuration folder exists, as after a first start.
  const fixture = makeHome('app');

  before(async () => {
    app = await launchApp({ env: fixture.env });
    await waitForPage(app.driver);
  });

  after(async () => {
    if (!app) return;
    try {
      await app.screenshot('app-final');
    } catch {
      // the window may be gone already
    }
    await app.stop();
    rmSync(fixture.base, { recursive: true, force: true });
  });

  test('opens the page of the app origin, titled Mivo', async () => {
    assert.equal(await app.driver.title(), 'Mivo');
    assert.match(await app.driver.url(), /^mivo:\/\/localhost\/index\.html$/);
    await app.screenshot('startup');
  });

  test('an injected inline script is blocked by the page policy', async () => {
    const outcome = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      let violation = null;
      document.addEventListener('securitypolicyviolation', (e) => { violation = e.effectiveDirective; }, { once: true });
      const script = document.createElement('script');
      script.textContent = 'window.__mivoInlineRan = true;';
      document.body.appendChild(script);
      setTimeout(() => done({ ran: window.__mivoInlineRan === true, violation }), 300);
    `);
    assert.deepEqual(outcome, { ran: false, violation: 'script-src-elem' });
  });

  test('commands answer through the bridge with a value or an error', async () => {
    const settings = await app.call('get_app_settings', {});
    assert.ok('ok' in settings, JSON.stringify(settings));
    assert.equal(typeof settings.ok, 'object');

    assert.deepEqual(await app.call('get_workspace_info', {}), { err: { kind: 'WorkspaceNotOpen' } });
    // Without args the call counts as having an empty argument object.
    assert.deepEqual(await app.call('get_workspace_info'), { err: { kind: 'WorkspaceNotOpen' } });
  });

  test('an unknown command fails with a plain text naming it', async () => {
    for (const name of ['no_such_command', 'Get_App_Settings']) {
      const reply = await app.call(name, {});
      assert.equal(typeof reply.err, 'string', JSON.stringify(reply));
      assert.match(reply.err, new RegExp(`${name}.*not found`));
    }
  });

  test('a malformed message fails with a plain text', async () => {
    for (const message of ['get_app_settings', { cmd: 7, args: {} }, { cmd: 'get_app_settings', args: [1] }]) {
      const reply = await postRaw(app.driver, message);
      assert.equal(typeof reply.err, 'string', JSON.stringify(reply));
    }
  });

  test('page files carry the policy; unknown paths fall back to the page', async () => {
    const files = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const probe = async (path) => {
        const r = await fetch(path);
        return { status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy') };
      };
      Promise.all([probe('/index.html'), probe('/no/such/file.js'), probe('/INDEX.HTML')])
        .then(done, (e) => done({ threw: String(e) }));`);
    assert.ok(Array.isArray(files), JSON.stringify(files));
    for (const file of files) {
      assert.equal(file.status, 200);
      assert.match(file.type, /^text\/html/);
      assert.ok(
        file.csp.startsWith(`default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:`),
        file.csp,
      );
      assert.match(file.csp, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')*$/);
    }
  });

  test('only the listen, unlisten and open-dialog built-ins are allowed', async () => {
    for (const name of ['builtin:webview.print', 'builtin:image.new', 'builtin:window.close']) {
      assert.deepEqual(await app.call(name, {}), { err: `builtin command ${name} is not allowed` });
    }
    const listened = await app.call('builtin:event.listen', { event: 'mivo://e2e-probe' });
    assert.equal(typeof listened.ok, 'number', JSON.stringify(listened));
    assert.deepEqual(await app.call('builtin:event.unlisten', { event: 'mivo://e2e-probe', id: listened.ok }), {
      ok: null,
    });
  });

  test('window opens centred at 1280 x 800 and cannot shrink below 800 x 600', async () => {
    const rect = await app.driver.windowRect();
    const screen = await app.driver.executeScript('return [window.screen.width, window.screen.height];');
    assert.deepEqual([rect.width, rect.height], [1280, 800]);
    // Centred; a window manager's decorations may shift it a little.
    assert.ok(Math.abs(rect.x - (screen[0] - 1280) / 2) <= 50, JSON.stringify({ rect, screen }));
    assert.ok(Math.abs(rect.y - (screen[1] - 800) / 2) <= 50, JSON.stringify({ rect, screen }));
    const shrunk = await app.driver.setWindowRect({ width: 400, height: 300 });
    assert.deepEqual([shrunk.width, shrunk.height], [800, 600]);
    await app.driver.setWindowRect({ width: 1280, height: 800 });
  });

  // Last: if navigation were not blocked, the page would be gone for any test after it.
  test('the page cannot leave the app origin or open windows', async () => {
    const opened = await app.driver.executeScript(`return window.open('https://example.com/') === null;`);
    assert.equal(opened, true);
    for (const target of ['file:///etc/hostname', 'https://example.com/', 'data:text/html,<p>x</p>']) {
      await app.driver.executeScript('window.location.href = arguments[0];', [target]);
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.match(await app.driver.url(), /^mivo:\/\/localhost\//, target);
    }
    assert.deepEqual(await app.call('get_workspace_info', {}), { err: { kind: 'WorkspaceNotOpen' } });
  });
});
