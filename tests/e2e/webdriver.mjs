// A small W3C WebDriver client over fetch: just the commands our end-to-end tests use.

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    const detail = value && typeof value === 'object' ? `${value.error}: ${value.message}` : String(value);
    super(`${method} ${path} -> ${status} ${detail}`);
    this.status = status;
    this.error = value?.error;
  }
}

export class WebDriver {
  /** @param {string} baseUrl e.g. http://127.0.0.1:4444 */
  constructor(baseUrl, { timeoutMs = 30_000 } = {}) {
    this.baseUrl = baseUrl.replace(/\/$/, '');
    this.timeoutMs = timeoutMs;
    this.sessionId = null;
  }

  async request(method, path, body, timeoutMs = this.timeoutMs) {
    const response = await fetch(this.baseUrl + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const text = await response.text();
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      throw new WebDriverError(method, path, response.status, text);
    }
    if (!response.ok || (parsed.value && typeof parsed.value === 'object' && 'error' in parsed.value)) {
      throw new WebDriverError(method, path, response.status, parsed.value);
    }
    return parsed.value;
  }

  async status() {
    return this.request('GET', '/status', undefined, 2_000);
  }

  session(path) {
    if (!this.sessionId) throw new Error('no WebDriver session');
    return `/session/${this.sessionId}${path}`;
  }

  async newSession(capabilities) {
    const value = await this.request('POST', '/session', { capabilities });
    this.sessionId = value.sessionId;
    return value;
  }

  async deleteSession(timeoutMs = 10_000) {
    if (!this.sessionId) return;
    const path = this.session('');
    this.sessionId = null;
    await this.request('DELETE', path, undefined, timeoutMs);
  }

  setTimeouts(timeouts) {
    return this.request('POST', this.session('/timeouts'), timeouts);
  }

  title() {
    return this.request('GET', this.session('/title'));
  }

  url() {
    return this.request('GET', this.session('/url'));
  }

  executeScript(script, args = []) {
    return this.request('POST', this.session('/execute/sync'), { script, args });
  }

  // The script gets its callback as the last argument.
  executeAsyncScript(script, args = []) {
    return this.request('POST', this.session('/execute/async'), { script, args });
  }

  // Base64 PNG of the page.
  screenshot() {
    return this.request('GET', this.session('/screenshot'));
  }

  windowRect() {
    return this.request('GET', this.session('/window/rect'));
  }

  setWindowRect(rect) {
    return this.request('POST', this.session('/window/rect'), rect);
  }

  // Elements, pointer and keys.

  static ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

  async findElements(css) {
    const found = await this.request('POST', this.session('/elements'), { using: 'css selector', value: css });
    return found.map((e) => e[WebDriver.ELEMENT]);
  }

  async findElement(css) {
    const found = await this.request('POST', this.session('/element'), { using: 'css selector', value: css });
    return found[WebDriver.ELEMENT];
  }

  click(elementId) {
    return this.request('POST', this.session(`/element/${elementId}/click`), {});
  }

  sendKeys(elementId, text) {
    return this.request('POST', this.session(`/element/${elementId}/value`), { text });
  }

  elementText(elementId) {
    return this.request('GET', this.session(`/element/${elementId}/text`));
  }

  performActions(actions) {
    return this.request('POST', this.session('/actions'), { actions });
  }

  releaseActions() {
    return this.request('DELETE', this.session('/actions'));
  }
}
