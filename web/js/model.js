// The menus of one panel as the server's objects build them: nine windows,
// each a list head ("prepare"), list items by index, the static items
// (artwork, busy, path, player) and the closing "publish". No DOM here, so
// the rules can be tested under node.

export const WINDOW_COUNT = 9;
// The server sends long lists a page at a time.
export const PAGE_SIZE = 100;
// Ask for the next page when the view comes this close to the end of what
// the window holds.
export const PAGE_MARGIN = 20;
// A page request that brought nothing is repeated after this long (ms).
export const PAGE_RETRY_MS = 3000;
export const STATIC_KINDS = new Set(['artwork', 'busy', 'path', 'player']);
// The longest line the server takes; it cuts the rest.
export const LINE_MAX = 255;

export const POPUP_NONE = 0;
export const POPUP_DIALOG = 2;
export const POPUP_MESSAGE = 3;

function toInt(text, fallback) {
  if (typeof text !== 'string' || !/^-?\d+$/.test(text)) return fallback;
  return Number.parseInt(text, 10);
}

export class MenuItem {
  constructor(window, kind, fields) {
    this.window = window;
    this.kind = kind;
    this.fields = fields;
  }

  get index() {
    return STATIC_KINDS.has(this.kind) ? -1 : toInt(this.fields.item_id, -1);
  }

  get(name) {
    const v = this.fields[name];
    return typeof v === 'string' ? v : '';
  }

  number(name, fallback = 0) {
    return toInt(this.fields[name], fallback);
  }

  // What a person reads: the text, or the caption of kinds that have one.
  get text() {
    return this.get('text') || this.get('caption');
  }
}

export class MenuWindow {
  constructor(number) {
    this.number = number;
    this.itemCount = 0;
    this.url = '';
    this.locale = '';
    this.items = new Map();
    this.statics = new Map();
    this.scrollId = -1;
    this.popup = POPUP_NONE;
    this.prepares = 0;
    this.publishes = 0;
    // Page requests sent since the last "prepare": first index -> time.
    this.pageAsked = new Map();
    // A "publish" closed the round since the last "prepare": what is
    // missing now waits for a page request.
    this.settled = false;
  }

  // The items within the item count, in list order (holes left out).
  itemList() {
    return [...this.items.keys()]
      .filter((i) => i < this.itemCount)
      .sort((a, b) => a - b)
      .map((i) => this.items.get(i));
  }

  // The number of items held from index 0 on without a hole.
  held() {
    let n = 0;
    while (n < this.itemCount && this.items.has(n)) n += 1;
    return n;
  }

  get path() {
    const p = this.statics.get('path');
    return p ? p.get('text') : '';
  }

  get busy() {
    const b = this.statics.get('busy');
    return Boolean(b && b.number('state') === 1);
  }

  get player() {
    return this.statics.get('player') || null;
  }

  get artwork() {
    const a = this.statics.get('artwork');
    return a ? a.get('image') : '';
  }
}

// One received line (or WebSocket message) as one object; null when it is
// not a JSON object of the menu stream's shape. Probes come back as
// {probe: 'keep_alive' | 'echo_alive'}.
export function parseObject(text) {
  let obj;
  try {
    obj = JSON.parse(text);
  } catch {
    return null;
  }
  if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) return null;
  const keys = Object.keys(obj);
  if (keys.length === 1 && obj[keys[0]] === null && (keys[0] === 'keep_alive' || keys[0] === 'echo_alive'))
    return { probe: keys[0] };
  if (keys[0] !== 'window' || keys[1] !== 'opcode') return null;
  if (!Object.values(obj).every((v) => typeof v === 'string')) return null;
  const w = toInt(obj.window, -1);
  if (w < 0 || w >= WINDOW_COUNT || String(w) !== obj.window) return null;
  return obj;
}

// Splits a message into lines; a message may carry one object or several.
export function splitLines(text) {
  return text.split(/\r?\n/).filter((l) => l.length > 0);
}

export class PanelModel {
  constructor() {
    this.windows = Array.from({ length: WINDOW_COUNT }, (_, n) => new MenuWindow(n));
    this.bad = 0;
  }

  window(n) {
    return this.windows[n];
  }

  // The server's locale and web base URL, from the latest "prepare" that
  // carried them.
  get locale() {
    let best = null;
    for (const w of this.windows) if (w.prepares && (!best || w.preparedAt > best.preparedAt)) best = w;
    return best ? best.locale : '';
  }

  get baseUrl() {
    for (const w of this.windows) if (w.url) return w.url;
    return '';
  }

  // Applies one parsed object. Returns what it changed:
  // {window, what: 'prepare' | 'item' | 'static' | 'publish'}, or null for
  // objects that change nothing (probes, unknown or malformed ones).
  apply(obj, now = 0) {
    if (!obj || obj.probe) return null;
    const n = toInt(obj.window, -1);
    const w = this.windows[n];
    if (!w) return null;
    const op = obj.opcode;
    if (op === 'prepare') {
      w.itemCount = Math.max(0, toInt(obj.item_count, 0));
      w.url = obj.url || '';
      w.locale = obj.locale || '';
      w.items.clear();
      w.pageAsked.clear();
      w.settled = false;
      w.prepares += 1;
      w.preparedAt = now + w.prepares / 1e6;
      return { window: n, what: 'prepare' };
    }
    if (op === 'publish') {
      w.scrollId = toInt(obj.scroll_id, -1);
      w.popup = toInt(obj.popup, POPUP_NONE);
      w.publishes += 1;
      w.settled = true;
      return { window: n, what: 'publish' };
    }
    const fields = {};
    for (const [k, v] of Object.entries(obj)) if (k !== 'window' && k !== 'opcode') fields[k] = v;
    const item = new MenuItem(n, op, fields);
    if (STATIC_KINDS.has(op)) {
      w.statics.set(op, item);
      return { window: n, what: 'static' };
    }
    const i = item.index;
    if (i < 0) {
      this.bad += 1;
      return null;
    }
    w.items.set(i, item);
    return { window: n, what: 'item', index: i };
  }

  // Feeds one message of the connection; returns the changes.
  feed(text, now = 0) {
    const changes = [];
    for (const line of splitLines(text)) {
      const obj = parseObject(line);
      if (!obj) {
        this.bad += 1;
        continue;
      }
      if (obj.probe) {
        changes.push({ probe: obj.probe });
        continue;
      }
      const c = this.apply(obj, now);
      if (c) changes.push(c);
    }
    return changes;
  }
}

// The paging rule: when the view of window w shows items up to lastShown
// and that is within PAGE_MARGIN of the end of what the window holds while
// the list is longer, the first index of the page to ask for (a multiple of
// PAGE_SIZE); -1 when nothing is to be asked. Nothing is asked while the
// round of the last "prepare" is still arriving, and a page asked for is
// not asked again until PAGE_RETRY_MS have passed. Marks the request as
// sent.
export function pageToRequest(w, lastShown, now) {
  const held = w.held();
  if (!w.settled || held >= w.itemCount) return -1;
  if (lastShown < held - PAGE_MARGIN) return -1;
  const first = Math.floor(held / PAGE_SIZE) * PAGE_SIZE;
  const asked = w.pageAsked.get(first);
  if (asked !== undefined && now - asked < PAGE_RETRY_MS) return -1;
  w.pageAsked.set(first, now);
  return first;
}

export function pageLine(window, first) {
  return `menu:paging:${window}:${first}`;
}

// An action member names its menu's id and then the action; with nothing
// after the colon there is nothing to send.
export function isEmptyAction(action) {
  return !action || /^#[^:;]*:$/.test(action);
}

// A text typed by a person as one token of an action: ":" and backslash
// are escaped for the token, ";" for the piece.
export function escapeToken(text) {
  return text.replace(/[\\:;]/g, (c) => `\\${c}`);
}

// One line to send: the action, completed with typed text when given. Line
// breaks would make it several lines and are dropped, as are other control
// characters; the line is cut to what the server takes.
export function actionLine(action, typed) {
  let line = action + (typed === undefined ? '' : escapeToken(typed));
  // eslint-disable-next-line no-control-regex
  line = line.replace(/[\u0000-\u001f\u007f]/g, '');
  const bytes = new TextEncoder().encode(line);
  if (bytes.length <= LINE_MAX) return line;
  // Cut on a character boundary.
  let cut = LINE_MAX;
  while (cut > 0 && (bytes[cut] & 0xc0) === 0x80) cut -= 1;
  return new TextDecoder().decode(bytes.slice(0, cut));
}

// A room's name carries the alarm marker as a trailing " \alarm".
export const ALARM_MARK = ' \\alarm';
export function splitAlarm(text) {
  return text.endsWith(ALARM_MARK) ? { text: text.slice(0, -ALARM_MARK.length), alarm: true } : { text, alarm: false };
}

// Where an image named by a menu is loaded from: the panel's own pictures
// for "pictures/...", full URLs as they are, other names relative to the
// server's web base URL.
export function imageSource(name, baseUrl) {
  if (!name) return '';
  if (/^(https?:|data:)/i.test(name)) return name;
  if (name.startsWith('pictures/')) return name;
  if (!baseUrl) return name;
  try {
    return new URL(name, baseUrl).href;
  } catch {
    return name;
  }
}

// The player's buttons by icon position; the item's action is completed
// with the verb (a button with its own line sends that instead). Position 1
// shows play or pause by the pause state.
export const PLAYER_BUTTONS = [
  { position: 0, verb: 'previous', label: 'previous', picture: 'previous' },
  { position: 1, verb: 'pause', label: 'pause', picture: 'pause' },
  { position: 2, verb: 'next', label: 'next', picture: 'next' },
  { position: 3, verb: 'repeat', label: 'repeat', picture: 'repeat' },
  { position: 4, verb: 'shuffle', label: 'shuffle', picture: 'shuffle' },
  { position: 5, verb: 'stop', label: 'stop', picture: 'stop' },
  { position: 6, line: 'menu:cover', label: 'cover', picture: 'cover' },
];

export function playerButtonLine(player, button) {
  return button.line || actionLine(player.get('action') + button.verb);
}

export function playerButtons(player) {
  const icons = player.get('icons');
  const paused = player.get('pause') === 'yes';
  return PLAYER_BUTTONS.filter((b) => icons[b.position] === '1').map((b) =>
    b.position === 1 ? { ...b, label: paused ? 'play' : 'pause', picture: paused ? 'play' : 'pause' } : b,
  );
}

// The choices text of a "choice" item: entries separated by "|" (or line
// breaks).
export function choiceEntries(text) {
  if (!text) return [];
  return text.split(/\||\n/).filter((e) => e.length > 0);
}
