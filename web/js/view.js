// Draws the panel's windows from the model and turns taps, long presses
// and keys into action lines. One section per window; on a narrow screen a
// tab bar shows one at a time, on a wide one they stand in columns.

import {
  POPUP_NONE,
  POPUP_MESSAGE,
  actionLine,
  choiceEntries,
  imageSource,
  isEmptyAction,
  pageLine,
  pageToRequest,
  playerButtonLine,
  playerButtons,
  splitAlarm,
} from './model.js';
import { fill, language, texts } from './i18n.js';

const LONG_PRESS_MS = 600;
const LONG_PRESS_QUIET_MS = 800;
const POPUP_WINDOW = 6;
// Windows in the tab bar, in order; the room, room settings and user menus
// get a tab only while they have something to show.
const TAB_ORDER = [1, 3, 4, 7, 0, 2, 5, 8];
const OPTIONAL_WINDOWS = new Set([2, 5, 8]);
// Columns of the wide layout.
const COLUMNS = [
  [0, 1, 7],
  [4, 2, 5],
  [3, 8],
];

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) if (c) node.append(c);
  return node;
}

export class View {
  constructor(root, model, send) {
    this.root = root;
    this.model = model;
    this.send = send;
    this.lang = '';
    this.t = texts('');
    this.current = 1;
    this.dirty = new Set();
    this.frame = 0;
    this.sections = [];
    this.rows = Array.from({ length: 9 }, () => new Map());
    this.dragging = null;
    this.dialogOpen = false;
    this.build();
  }

  // ---- skeleton

  build() {
    this.status = this.root.querySelector('#status');
    this.tabs = this.root.querySelector('#tabs');
    this.main = this.root.querySelector('#windows');
    this.dialog = this.root.querySelector('#popup');
    this.dialog.addEventListener('close', () => {
      this.dialogOpen = false;
    });
    this.dialog.addEventListener('cancel', () => {
      this.dialogOpen = false;
    });
    this.main.replaceChildren();
    for (const column of COLUMNS) {
      const col = el('div', { class: 'column' });
      for (const n of column) {
        const section = el('section', {
          class: 'window',
          id: `window-${n}`,
          'data-window': n,
          role: 'tabpanel',
          'aria-labelledby': `heading-${n}`,
        });
        const heading = el('h2', { id: `heading-${n}`, tabindex: -1 });
        const bar = el('div', { class: 'bar' });
        const statics = el('div', { class: 'statics' });
        const list = el('ul', { class: 'items' });
        const busy = el('p', { class: 'busy', role: 'status', hidden: true });
        section.append(heading, bar, busy, statics, list);
        list.addEventListener('scroll', () => this.checkPaging(n), { passive: true });
        this.sections[n] = { section, heading, bar, statics, list, busy };
        col.append(section);
      }
      this.main.append(col);
    }
    window.addEventListener('scroll', () => this.checkPagingAll(), { passive: true });
    window.addEventListener('resize', () => this.checkPagingAll(), { passive: true });
    this.buildTabs();
    this.applyTexts();
  }

  buildTabs() {
    this.tabs.replaceChildren();
    this.tabButtons = new Map();
    for (const n of TAB_ORDER) {
      const b = el('button', {
        type: 'button',
        role: 'tab',
        id: `tab-${n}`,
        'aria-controls': `window-${n}`,
        'data-window': n,
        onclick: () => this.show(n),
      });
      this.tabButtons.set(n, b);
      this.tabs.append(b);
    }
    this.tabs.addEventListener('keydown', (e) => {
      const visible = [...this.tabButtons.values()].filter((b) => !b.hidden);
      const at = visible.indexOf(document.activeElement);
      if (at < 0) return;
      let next = -1;
      if (e.key === 'ArrowRight') next = (at + 1) % visible.length;
      else if (e.key === 'ArrowLeft') next = (at - 1 + visible.length) % visible.length;
      else if (e.key === 'Home') next = 0;
      else if (e.key === 'End') next = visible.length - 1;
      if (next < 0) return;
      e.preventDefault();
      visible[next].focus();
      this.show(Number(visible[next].dataset.window));
    });
    this.show(this.current);
  }

  // Shows window n on a narrow screen (on a wide one every window shows).
  show(n) {
    this.current = n;
    for (const [w, b] of this.tabButtons) {
      const on = w === n;
      b.setAttribute('aria-selected', on ? 'true' : 'false');
      b.tabIndex = on ? 0 : -1;
    }
    for (const [w, s] of this.sections.entries()) if (s) s.section.classList.toggle('current', w === n);
    this.checkPaging(n);
  }

  applyTexts() {
    const t = this.t;
    document.documentElement.lang = this.lang || 'en';
    this.tabs.setAttribute('aria-label', t.nav);
    for (const [n, b] of this.tabButtons) b.textContent = t.windows[n];
    for (const [n, s] of this.sections.entries()) if (s) s.heading.textContent = t.windows[n];
    this.setConnection(this.connState || 'connecting');
  }

  setConnection(state) {
    this.connState = state;
    const t = this.t;
    if (state === 'replaced' || state === 'full') {
      this.status.replaceChildren(
        el('span', { text: `${t[state]} ` }),
        el('button', { type: 'button', class: 'nav', text: t.reconnect, onclick: () => this.onReconnect && this.onReconnect() }),
      );
    } else {
      this.status.textContent = state === 'open' ? '' : state === 'reconnecting' ? t.reconnecting : t.connecting;
    }
    document.body.classList.toggle('offline', state !== 'open');
  }

  // ---- changes from the model

  changed(changes) {
    for (const c of changes) {
      if (c.window === undefined) continue;
      this.dirty.add(c.window);
      if (c.window === POPUP_WINDOW && c.what === 'publish') this.popupPublished = true;
    }
    if (!this.frame && this.dirty.size) this.frame = requestAnimationFrame(() => this.flush());
  }

  flush() {
    this.frame = 0;
    const lang = language(this.model.locale);
    if (lang !== this.lang) {
      this.lang = lang;
      this.t = texts(this.model.locale);
      this.applyTexts();
      for (let n = 0; n < 9; n += 1) this.dirty.add(n);
      for (const rows of this.rows) rows.clear();
      for (const s of this.sections) if (s) s.list.replaceChildren();
    }
    const dirty = [...this.dirty];
    this.dirty.clear();
    for (const n of dirty) {
      if (n === POPUP_WINDOW) this.renderPopup();
      else this.renderWindow(n);
    }
    this.updateTabs();
    for (const n of dirty) this.checkPaging(n);
  }

  updateTabs() {
    for (const n of OPTIONAL_WINDOWS) {
      const w = this.model.window(n);
      const empty = w.itemCount === 0 && w.statics.size === 0;
      this.tabButtons.get(n).hidden = empty;
      this.sections[n].section.classList.toggle('empty', empty);
      if (empty && this.current === n) this.show(1);
    }
  }

  // ---- one window

  renderWindow(n) {
    const w = this.model.window(n);
    const s = this.sections[n];
    const t = this.t;
    const path = w.path;
    s.heading.textContent = path ? `${t.windows[n]}: ${path}` : t.windows[n];
    s.busy.hidden = !w.busy;
    s.busy.textContent = w.busy ? t.busy : '';
    this.renderBar(n, w, s);
    this.renderStatics(n, w, s);
    const rows = this.rows[n];
    const keep = new Set();
    let before = null;
    const items = w.itemList();
    // Walk from the end so that each row can be placed before its follower.
    for (let k = items.length - 1; k >= 0; k -= 1) {
      const item = items[k];
      const i = item.index;
      keep.add(i);
      const sig = `${item.kind}\u0001${JSON.stringify(item.fields)}\u0001${w.url}`;
      let row = rows.get(i);
      if (!row || row.sig !== sig) {
        // A slider being dragged keeps its row; the release draws the
        // window again with what came meanwhile.
        if (!(row && this.dragging && row.node.contains(this.dragging))) {
          const node = this.renderItem(item, w);
          node.dataset.index = i;
          if (row) {
            const focused = row.node.contains(document.activeElement) ? document.activeElement : null;
            row.node.replaceWith(node);
            if (focused) this.refocus(node, focused);
          }
          row = { node, sig };
          rows.set(i, row);
        }
      }
      if (row.node.parentNode !== s.list || row.node.nextSibling !== before) s.list.insertBefore(row.node, before);
      before = row.node;
    }
    for (const [i, row] of rows) {
      if (!keep.has(i)) {
        row.node.remove();
        rows.delete(i);
      }
    }
    s.list.setAttribute('aria-busy', w.held() < w.itemCount ? 'true' : 'false');
    s.section.classList.toggle('has-items', items.length > 0);
    if (w.scrollId >= 0) {
      const row = rows.get(w.scrollId);
      if (row) row.node.scrollIntoView({ block: 'nearest' });
      w.scrollId = -1;
    }
  }

  refocus(node, old) {
    const role = old.dataset && old.dataset.role;
    const target = (role && node.querySelector(`[data-role="${role}"]`)) || node.querySelector('button, input, select, a');
    if (target) target.focus({ preventScroll: true });
  }

  renderBar(n, w, s) {
    const t = this.t;
    s.bar.replaceChildren();
    if (n === 4 && w.path && w.path !== 'Home') {
      s.bar.append(
        el('button', { type: 'button', class: 'nav', text: t.back, onclick: () => this.send(actionLine('menu:back')) }),
        el('button', { type: 'button', class: 'nav', text: t.home, onclick: () => this.send(actionLine('menu:home')) }),
      );
    }
  }

  renderStatics(n, w, s) {
    const t = this.t;
    s.statics.replaceChildren();
    const artwork = w.artwork;
    if (artwork) {
      const img = el('img', { class: 'artwork', src: imageSource(artwork, w.url), alt: t.artwork });
      img.addEventListener('error', () => img.classList.add('broken'));
      s.statics.append(img);
    }
    const player = w.player;
    if (player) s.statics.append(this.renderPlayer(player));
  }

  renderPlayer(player) {
    const t = this.t;
    const box = el('div', { class: 'player' });
    const lines = el('div', { class: 'lines' });
    const names = ['line_1', 'line_2', 'line_3'];
    names.forEach((name, k) => {
      const text = player.get(name);
      if (text) lines.append(el('p', { class: `line ${name}`, text, 'aria-live': k === 1 ? 'polite' : null }));
    });
    box.append(lines);
    const buttons = el('div', { class: 'buttons', role: 'group', 'aria-label': player.get('line_1') || t.windows[3] });
    for (const b of playerButtons(player)) {
      const label = t[b.label] || b.label;
      buttons.append(
        el(
          'button',
          {
            type: 'button',
            class: `player-button ${b.label}`,
            'aria-label': label,
            title: label,
            'data-role': `player-${b.position}`,
            onclick: () => this.send(playerButtonLine(player, b)),
          },
          el('img', { src: `pictures/${b.picture}.png`, alt: '' }),
        ),
      );
    }
    box.append(buttons);
    box.classList.toggle('paused', player.get('pause') === 'yes');
    return box;
  }

  // ---- items

  renderItem(item, w) {
    const fn = this[`item_${item.kind}`];
    const li = el('li', { class: `item kind-${item.kind}` });
    if (fn) li.append(...[fn.call(this, item, w)].flat().filter(Boolean));
    else li.append(el('span', { text: item.text }));
    return li;
  }

  // A tap, a long press (or the context menu: right click, the menu key,
  // Shift+F10) for the popup action.
  bindPress(node, onTap, onLong) {
    let timer = 0;
    // The click that ends a long press does not tap; neither does one
    // right after a context menu event (touch browsers raise one on a long
    // press as well).
    let pressed = false;
    let quietUntil = 0;
    const cancel = () => {
      clearTimeout(timer);
      timer = 0;
    };
    node.addEventListener('click', (e) => {
      if (pressed || performance.now() < quietUntil) {
        pressed = false;
        e.preventDefault();
        return;
      }
      onTap();
    });
    if (!onLong) return;
    node.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      pressed = false;
      cancel();
      timer = setTimeout(() => {
        timer = 0;
        pressed = true;
        onLong();
      }, LONG_PRESS_MS);
    });
    for (const type of ['pointerup', 'pointerleave', 'pointercancel']) node.addEventListener(type, cancel);
    node.addEventListener('keydown', () => {
      pressed = false;
    });
    node.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      cancel();
      if (!pressed && performance.now() >= quietUntil) onLong();
      quietUntil = performance.now() + LONG_PRESS_QUIET_MS;
    });
  }

  item_action(item, w) {
    const t = this.t;
    const { text, alarm } = splitAlarm(item.get('text'));
    const info = item.get('info');
    const selected = item.number('state') === 1;
    const parts = [];
    const image = item.get('image');
    const main = el('button', {
      type: 'button',
      class: 'main',
      'data-role': 'main',
      'aria-current': selected ? 'true' : null,
      'aria-label': [text, alarm ? t.alarm : '', info].filter(Boolean).join(', '),
    });
    if (image) {
      const img = el('img', { class: 'image', src: imageSource(image, w.url), alt: '', loading: 'lazy' });
      img.addEventListener('error', () => img.classList.add('broken'));
      main.append(img);
    }
    const label = el('span', { class: 'label' }, el('span', { class: 'text', text }));
    if (alarm) label.firstChild.append(el('img', { class: 'alarm', src: 'pictures/alarm.png', alt: '' }));
    if (info) label.append(el('span', { class: 'info', text: info }));
    main.append(label);
    const action = isEmptyAction(item.get('action')) ? '' : item.get('action');
    const popup = isEmptyAction(item.get('popup_action')) ? '' : item.get('popup_action');
    this.bindPress(
      main,
      () => action && this.send(actionLine(action)),
      popup ? () => this.send(actionLine(popup)) : null,
    );
    if (!action) main.setAttribute('aria-disabled', 'true');
    parts.push(main);
    const icon = item.get('icon');
    const iconAction = isEmptyAction(item.get('icon_action')) ? '' : item.get('icon_action');
    if (icon || iconAction) {
      const fmt = /power/.test(icon) ? t.switchFor : /play/.test(icon) ? t.playFor : t.open;
      const b = el('button', {
        type: 'button',
        class: 'icon',
        'data-role': 'icon',
        'aria-label': fill(fmt, text),
        title: fill(fmt, text),
        onclick: () => iconAction && this.send(actionLine(iconAction)),
      });
      if (icon) b.append(el('img', { src: imageSource(icon, w.url), alt: '' }));
      b.dataset.icon = icon;
      parts.push(b);
    }
    if (popup) {
      parts.push(
        el('button', {
          type: 'button',
          class: 'more',
          'data-role': 'more',
          'aria-label': fill(t.options, text),
          title: fill(t.options, text),
          text: '⋮',
          onclick: () => this.send(actionLine(popup)),
        }),
      );
    }
    const row = el('div', { class: `row${selected ? ' selected' : ''}` }, ...parts);
    return row;
  }

  item_text(item) {
    return el('p', { class: 'text', text: item.get('text') });
  }

  item_caption(item) {
    return el('h3', { class: 'caption', text: item.get('text') });
  }

  item_spacer() {
    return el('div', { class: 'spacer', 'aria-hidden': 'true' });
  }

  item_button(item) {
    const text = item.get('text');
    return el('button', {
      type: 'button',
      class: 'button',
      'data-role': 'main',
      text,
      onclick: () => this.send(actionLine(item.get('action'))),
    });
  }

  item_link(item) {
    const text = item.get('text');
    const url = item.get('url');
    const safe = /^https?:/i.test(url) ? url : null;
    return el('a', {
      class: 'link',
      href: safe,
      target: '_blank',
      rel: 'noopener noreferrer',
      'data-role': 'main',
      text,
      onclick: () => item.get('action') && this.send(actionLine(item.get('action'))),
    });
  }

  item_slider(item) {
    const text = item.get('text');
    const min = item.number('min', 0);
    const max = item.number('max', 100);
    const pos = item.number('pos', min);
    const unit = item.get('unit');
    const id = `slider-${item.window}-${item.index}`;
    const out = el('output', { for: id, class: 'value', text: `${pos}${unit ? ` ${unit}` : ''}` });
    const input = el('input', {
      type: 'range',
      id,
      min,
      max,
      step: 1,
      value: pos,
      'data-role': 'main',
      'aria-label': text,
      'aria-valuetext': `${pos}${unit ? ` ${unit}` : ''}`,
    });
    input.addEventListener('pointerdown', () => {
      this.dragging = input;
    });
    const release = () => {
      if (this.dragging === input) this.dragging = null;
      this.dirty.add(item.window);
      if (!this.frame) this.frame = requestAnimationFrame(() => this.flush());
    };
    input.addEventListener('pointerup', release);
    input.addEventListener('pointercancel', release);
    input.addEventListener('input', () => {
      out.textContent = `${input.value}${unit ? ` ${unit}` : ''}`;
    });
    input.addEventListener('change', () => {
      this.send(actionLine(`${item.get('action')}set:${input.value}`));
    });
    return el('div', { class: 'slider' }, el('label', { for: id, text }), input, out);
  }

  item_rocker(item) {
    const t = this.t;
    const text = item.get('text');
    const action = item.get('action');
    return el(
      'div',
      { class: 'rocker', role: 'group', 'aria-label': text },
      el('span', { class: 'label', text }),
      el('button', {
        type: 'button',
        'data-role': 'minus',
        'aria-label': fill(t.minus, text),
        text: '−',
        onclick: () => this.send(actionLine(`${action}minus`)),
      }),
      el('button', {
        type: 'button',
        'data-role': 'plus',
        'aria-label': fill(t.plus, text),
        text: '+',
        onclick: () => this.send(actionLine(`${action}plus`)),
      }),
    );
  }

  form(item, fields, complete) {
    const t = this.t;
    const form = el('form', { class: 'form' }, ...fields);
    const buttons = el(
      'div',
      { class: 'form-buttons' },
      el('button', { type: 'submit', class: 'ok', 'data-role': 'ok', text: t.ok }),
    );
    if (item.window === POPUP_WINDOW)
      buttons.append(
        el('button', {
          type: 'button',
          class: 'cancel',
          text: t.cancel,
          onclick: () => this.closePopup(true),
        }),
      );
    form.append(buttons);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.send(complete());
      if (item.window === POPUP_WINDOW) this.closePopup(false);
    });
    return form;
  }

  item_edit(item) {
    const id = `edit-${item.window}-${item.index}`;
    const caption = item.get('text');
    const input = el('input', { type: 'text', id, value: caption, 'data-role': 'input', autocomplete: 'off' });
    input.setAttribute('aria-label', caption || this.t.ok);
    if (item.number('state') === 1) input.setAttribute('autofocus', '');
    return this.form(item, [input], () => actionLine(item.get('action'), input.value));
  }

  item_password(item) {
    const t = this.t;
    const id = `password-${item.window}-${item.index}`;
    const caption = item.get('caption') || t.password;
    const input = el('input', { type: 'password', id, 'data-role': 'input', autocomplete: 'current-password', autofocus: true });
    return this.form(item, [el('label', { for: id, text: caption }), input], () =>
      actionLine(item.get('action'), input.value),
    );
  }

  item_login(item) {
    const t = this.t;
    const id = `login-${item.window}-${item.index}`;
    const user = el('input', {
      type: 'text',
      id: `${id}-user`,
      value: item.get('username'),
      'data-role': 'input',
      autocomplete: 'username',
      autofocus: true,
    });
    const pass = el('input', {
      type: 'password',
      id: `${id}-password`,
      value: item.get('password'),
      autocomplete: 'current-password',
    });
    const fields = [
      el('p', { class: 'caption', text: item.get('caption') }),
      el('label', { for: `${id}-user`, text: t.username }),
      user,
      el('label', { for: `${id}-password`, text: t.password }),
      pass,
    ];
    // The login action takes the user name and the password as two tokens.
    return this.form(item, fields, () => actionLine(item.get('action'), user.value) + actionLine(':', pass.value));
  }

  item_choice(item) {
    const id = `choice-${item.window}-${item.index}`;
    const selected = item.number('selected', -1);
    const select = el('select', { id, 'data-role': 'main', 'aria-label': choiceEntries(item.get('text'))[0] || '' });
    choiceEntries(item.get('text')).forEach((entry, k) => {
      select.append(el('option', { value: k, text: entry, selected: k === selected }));
    });
    select.addEventListener('change', () => this.send(actionLine(`${item.get('action')}${select.value}`)));
    return el('div', { class: 'choice' }, select);
  }

  item_check(item) {
    const id = `check-${item.window}-${item.index}`;
    const checked = item.number('checked') !== 0;
    const box = el('input', { type: 'checkbox', id, checked, 'data-role': 'main' });
    box.addEventListener('change', () => this.send(actionLine(`${item.get('action')}${box.checked ? 1 : 0}`)));
    return el('div', { class: 'check' }, box, el('label', { for: id, text: item.get('caption') }));
  }

  item_event(item) {
    const t = this.t;
    const time = item.get('time');
    const days = item.get('days');
    const mode = item.get('mode');
    const volume = item.get('volume');
    const label = [time, days && `${t.days} ${days}`, mode && `${t.mode} ${mode}`, volume && `${t.volume} ${volume}`]
      .filter(Boolean)
      .join(', ');
    const b = el(
      'button',
      { type: 'button', class: 'main event', 'data-role': 'main', 'aria-label': label },
      el('span', { class: 'time', text: time }),
      el('span', { class: 'days', text: days }),
      el('span', { class: 'info', text: [mode, volume && `${t.volume} ${volume}`].filter(Boolean).join(' · ') }),
    );
    b.addEventListener('click', () => this.send(actionLine(item.get('action'))));
    return el('div', { class: 'row' }, b);
  }

  // ---- the popup window

  renderPopup() {
    const w = this.model.window(POPUP_WINDOW);
    const published = this.popupPublished;
    this.popupPublished = false;
    const list = el('ul', { class: 'items' });
    for (const item of w.itemList()) {
      const li = this.renderItem(item, w);
      list.append(li);
    }
    const t = this.t;
    const body = [list];
    if (w.popup === POPUP_MESSAGE || !w.itemList().some((i) => /^(edit|password|login|button|link|action)$/.test(i.kind)))
      body.push(el('div', { class: 'form-buttons' }, el('button', { type: 'button', class: 'ok', text: t.ok, onclick: () => this.closePopup(false) })));
    this.dialog.replaceChildren(el('h2', { id: 'popup-heading', class: 'visually-hidden', text: t.windows[POPUP_WINDOW] }), ...body);
    this.dialog.setAttribute('aria-labelledby', 'popup-heading');
    // Any tap inside the dialog ends it; the actions hide the server's side.
    for (const b of list.querySelectorAll('button.main, button.button, a.link'))
      b.addEventListener('click', () => this.closePopup(false));
    if (published && w.popup !== POPUP_NONE && w.itemCount > 0 && !this.dialogOpen) {
      this.dialogOpen = true;
      if (typeof this.dialog.showModal === 'function') this.dialog.showModal();
      else this.dialog.setAttribute('open', '');
      const first = this.dialog.querySelector('[autofocus]') || this.dialog.querySelector('input, button, select, a');
      if (first) {
        first.focus();
        if (first.select) first.select();
      }
    } else if (!this.dialogOpen) {
      this.dialog.close?.();
    }
  }

  closePopup(cancel) {
    if (cancel) this.send(actionLine('menu:popup:hide'));
    this.dialogOpen = false;
    if (this.dialog.open) this.dialog.close();
  }

  // ---- paging

  checkPagingAll() {
    for (let n = 0; n < 9; n += 1) if (n !== POPUP_WINDOW) this.checkPaging(n);
  }

  // Asks for the next page when the last row in view is near the end of
  // what the window holds.
  checkPaging(n) {
    const s = this.sections[n];
    if (!s || n === POPUP_WINDOW) return;
    const w = this.model.window(n);
    if (w.held() >= w.itemCount) return;
    if (s.section.offsetParent === null) return; // not shown
    const rows = s.list.children;
    const bottom = Math.min(window.innerHeight, s.list.getBoundingClientRect().bottom);
    let lastShown = -1;
    for (let k = rows.length - 1; k >= 0; k -= 1) {
      if (rows[k].getBoundingClientRect().top < bottom) {
        lastShown = Number(rows[k].dataset.index);
        break;
      }
    }
    const first = pageToRequest(w, lastShown, performance.now());
    if (first >= 0) this.send(pageLine(n, first));
  }
}
