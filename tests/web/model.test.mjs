// The panel's core without a browser: windows assembled from the server's
// objects, the paging rule, the lines it sends.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  PAGE_SIZE,
  PAGE_RETRY_MS,
  PanelModel,
  actionLine,
  imageSource,
  isEmptyAction,
  pageLine,
  pageToRequest,
  parseObject,
  playerButtonLine,
  playerButtons,
  splitAlarm,
} from '../../web/js/model.js';
import { language, texts } from '../../web/js/i18n.js';

const obj = (window, opcode, members = {}) => JSON.stringify({ window: String(window), opcode, ...members });

function action(window, i, text, extra = {}) {
  return obj(window, 'action', {
    item_id: String(i),
    text,
    action: `#M0025442D500001:menu:room:#R${i}`,
    image: 'pictures/room.png',
    state: '0',
    info: '',
    icon: '',
    icon_action: '#M0025442D500001:',
    popup_action: '#M0025442D500001:',
    ...extra,
  });
}

test('a round builds the window: prepare clears, items by index, statics, publish', () => {
  const m = new PanelModel();
  m.feed(obj(4, 'prepare', { item_count: '3', url: 'http://10.213.0.1/web/', locale: 'de_DE' }));
  m.feed(`${action(4, 2, 'C')}\n${action(4, 0, 'A')}`); // two objects in one message
  m.feed(obj(4, 'path', { text: 'Home' }));
  m.feed(obj(4, 'busy', { state: '1' }));
  const changes = m.feed(obj(4, 'publish', { scroll_id: '-1', popup: '0' }));
  assert.deepEqual(changes, [{ window: 4, what: 'publish' }]);
  const w = m.window(4);
  assert.deepEqual(
    w.itemList().map((i) => i.text),
    ['A', 'C'],
  );
  assert.equal(w.held(), 1);
  assert.equal(w.path, 'Home');
  assert.equal(w.busy, true);
  assert.equal(m.locale, 'de_DE');
  assert.equal(m.baseUrl, 'http://10.213.0.1/web/');
  // A new prepare with a shorter list starts afresh; items beyond the count
  // are not listed.
  m.feed(obj(4, 'prepare', { item_count: '1', url: '', locale: 'de_DE' }));
  assert.equal(w.itemList().length, 0);
  m.feed(action(4, 0, 'only'));
  m.feed(action(4, 5, 'stale'));
  assert.deepEqual(
    w.itemList().map((i) => i.text),
    ['only'],
  );
});

test('malformed lines are counted and change nothing; probes are reported', () => {
  const m = new PanelModel();
  const bad = [
    '{"window":"4"',
    '[1,2]',
    '{"opcode":"text","window":"1"}',
    '{"window":"9","opcode":"text","item_id":"0","text":"x"}',
    '{"window":"04","opcode":"text","item_id":"0","text":"x"}',
    '{"window":"1","opcode":"text","item_id":7,"text":"x"}',
    '{"window":"1","opcode":"text","item_id":"-1","text":"x"}',
    'null',
  ];
  for (const line of bad) assert.deepEqual(m.feed(line), [], line);
  assert.equal(m.bad, bad.length);
  assert.deepEqual(m.feed('{"keep_alive":null}'), [{ probe: 'keep_alive' }]);
  assert.deepEqual(parseObject('{"echo_alive":null}'), { probe: 'echo_alive' });
  assert.equal(m.windows.every((w) => w.items.size === 0), true);
});

test('paging asks for the page after what is held, once, when the view nears its end', () => {
  const m = new PanelModel();
  m.feed(obj(4, 'prepare', { item_count: '250', url: '', locale: '' }));
  for (let i = 0; i < PAGE_SIZE; i += 1) m.feed(action(4, i, `S${i}`));
  const w = m.window(4);
  assert.equal(pageToRequest(w, 99, 0), -1, 'the round is still arriving');
  m.feed(obj(4, 'publish', { scroll_id: '-1', popup: '0' }));
  assert.equal(pageToRequest(w, 10, 0), -1, 'far from the end');
  assert.equal(pageToRequest(w, 85, 0), 100);
  assert.equal(pageLine(4, 100), 'menu:paging:4:100');
  assert.equal(pageToRequest(w, 99, 10), -1, 'asked already');
  assert.equal(pageToRequest(w, 99, PAGE_RETRY_MS + 1), 100, 'asked again when nothing came');
  // Half of the next page came: the request names its page start again.
  for (let i = 100; i < 150; i += 1) m.feed(action(4, i, `S${i}`));
  assert.equal(pageToRequest(w, 149, 2 * PAGE_RETRY_MS + 2), 100);
  for (let i = 150; i < 250; i += 1) m.feed(action(4, i, `S${i}`));
  assert.equal(pageToRequest(w, 249, 1e6), -1, 'all held');
  // A fresh prepare forgets what was asked.
  m.feed(obj(4, 'prepare', { item_count: '250', url: '', locale: '' }));
  m.feed(obj(4, 'publish', { scroll_id: '-1', popup: '0' }));
  assert.equal(pageToRequest(w, 0, 1e6), 0);
});

test('typed text becomes one token; lines carry no breaks and are cut to 255 bytes', () => {
  const rename = '#M0025442D500001:menu:popup:hide;#R1:name:set:';
  assert.equal(actionLine(rename, 'Kitchen'), `${rename}Kitchen`);
  assert.equal(actionLine(rename, 'a:b;c\\d'), `${rename}a\\:b\\;c\\\\d`);
  assert.equal(actionLine('x', 'two\nlines\r'), 'xtwolines');
  assert.equal(actionLine(''), '');
  // An action member with nothing after the menu's id is no action.
  assert.equal(isEmptyAction('#S0025442D500010:'), true);
  assert.equal(isEmptyAction(''), true);
  assert.equal(isEmptyAction('#S0025442D500010:play:1'), false);
  assert.equal(isEmptyAction('menu:popup:hide'), false);
  const long = actionLine('a', 'ü'.repeat(200));
  assert.ok(new TextEncoder().encode(long).length <= 255);
  assert.ok(!long.includes('\ufffd'), 'cut on a character boundary');
});

test('pictures come from the panel, other images from the server base URL', () => {
  const base = 'http://10.213.0.1/webman/3rdparty/x/web/';
  const cases = [
    ['pictures/room.png', 'pictures/room.png'],
    ['coverart/a b.jpg', `${base}coverart/a%20b.jpg`],
    ['https://img.example/c.png', 'https://img.example/c.png'],
    ['', ''],
  ];
  for (const [name, want] of cases) assert.equal(imageSource(name, base), want, name);
  assert.equal(imageSource('coverart/x.jpg', ''), 'coverart/x.jpg');
});

test('player buttons follow the icons and the pause state', () => {
  const m = new PanelModel();
  const player = (pause, icons) =>
    obj(3, 'player', {
      action: '#S0025442D500003:',
      icons,
      pause,
      repeat: 'no',
      shuffle: 'no',
      line_1: 'Halvo Radio',
      line_2: 'Song',
      line_3: '',
      service: 'radio',
    });
  m.feed(player('no', '0110000'));
  let p = m.window(3).player;
  assert.deepEqual(
    playerButtons(p).map((b) => b.label),
    ['pause', 'next'],
  );
  assert.equal(playerButtonLine(p, playerButtons(p)[0]), '#S0025442D500003:pause');
  m.feed(player('yes', '0100001'));
  p = m.window(3).player;
  assert.deepEqual(
    playerButtons(p).map((b) => b.label),
    ['play', 'cover'],
  );
  assert.equal(playerButtonLine(p, playerButtons(p)[1]), 'menu:cover');
});

test('the alarm marker and the language of the fixed texts', () => {
  assert.deepEqual(splitAlarm('Kitchen \\alarm'), { text: 'Kitchen', alarm: true });
  assert.deepEqual(splitAlarm('Kitchen'), { text: 'Kitchen', alarm: false });
  assert.equal(language('de_DE'), 'de');
  assert.equal(language(''), 'en');
  assert.equal(texts('de').windows[1], 'Räume');
  assert.equal(texts('en_US').windows[1], 'Rooms');
});
