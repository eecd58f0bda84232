// The panel's one connection to the server's menus: a WebSocket that works
// like a menu client's TCP connection, one action line per message out, one
// JSON object per message in. After a drop it connects again and sends the
// empty line, so that every window is sent afresh.

const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 5000;
// The server keeps one connection per client address: a second panel from
// the same address (another tab) replaces this one. A connection that ends
// this soon after opening, this many times in a row, is taken as replaced,
// and the panel waits to be asked before it connects again.
const SHORT_LIVED_MS = 5000;
const SHORT_LIVED_LIMIT = 3;
// The server says why it ended a connection: another panel from this
// address took the place, or every place is held by a panel in use. The
// panel then waits to be asked before it connects again.
const CLOSE_REPLACED = 4001;
const CLOSE_FULL = 1013;

// The socket's address: ?socket=... on the page's address, else the
// tamber-socket meta tag, else "menu"; relative to the page.
export function socketUrl(location, doc) {
  const params = new URLSearchParams(location.search);
  const meta = doc && doc.querySelector('meta[name="tamber-socket"]');
  const path = params.get('socket') || (meta && meta.content) || 'menu';
  const url = new URL(path, location.href);
  if (url.protocol === 'http:') url.protocol = 'ws:';
  else if (url.protocol === 'https:') url.protocol = 'wss:';
  return url.href;
}

export class Connection {
  constructor(url, { onMessage, onState, WebSocketImpl = globalThis.WebSocket } = {}) {
    this.url = url;
    this.onMessage = onMessage || (() => {});
    this.onState = onState || (() => {});
    this.WebSocketImpl = WebSocketImpl;
    this.socket = null;
    this.retryMs = RETRY_FIRST_MS;
    this.timer = null;
    this.state = 'connecting';
    this.stopped = false;
    this.openedAt = null;
    this.shortLived = 0;
    this.now = () => Date.now();
  }

  start() {
    this.stopped = false;
    this.shortLived = 0;
    this.retryMs = RETRY_FIRST_MS;
    clearTimeout(this.timer);
    if (!this.socket) this.open();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    if (this.socket) this.socket.close();
  }

  setState(state) {
    this.state = state;
    this.onState(state);
  }

  open() {
    let ws;
    try {
      ws = new this.WebSocketImpl(this.url);
    } catch {
      this.retry();
      return;
    }
    this.socket = ws;
    ws.onopen = () => {
      this.openedAt = this.now();
      this.setState('open');
      ws.send('');
    };
    ws.onmessage = (event) => {
      if (typeof event.data === 'string') this.onMessage(event.data);
    };
    ws.onclose = (event) => {
      if (this.socket !== ws) return;
      this.socket = null;
      const code = event ? event.code : 0;
      if (code === CLOSE_REPLACED || code === CLOSE_FULL) {
        this.openedAt = null;
        this.stopped = true;
        this.setState(code === CLOSE_FULL ? 'full' : 'replaced');
        return;
      }
      if (this.openedAt !== null) {
        const lived = this.now() - this.openedAt;
        this.openedAt = null;
        if (lived >= SHORT_LIVED_MS) {
          this.shortLived = 0;
          this.retryMs = RETRY_FIRST_MS;
        } else if (++this.shortLived >= SHORT_LIVED_LIMIT) {
          this.stopped = true;
          this.setState('replaced');
          return;
        }
      }
      this.retry();
    };
    ws.onerror = () => {};
  }

  retry() {
    if (this.stopped) return;
    this.setState('reconnecting');
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.open(), this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, RETRY_MAX_MS);
  }

  // Sends one line; false when there is no open connection.
  send(line) {
    const ws = this.socket;
    if (!ws || ws.readyState !== 1) return false;
    ws.send(line);
    return true;
  }
}
