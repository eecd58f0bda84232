// The panel's connection with a stand-in WebSocket: the refresh line on
// every open, reconnection after a drop, and giving way to another panel
// from the same address instead of taking the slot back and forth.

import { test, mock } from 'node:test';
import assert from 'node:assert/strict';

import { Connection, socketUrl } from '../../web/js/connection.js';

class FakeSocket {
  static all = [];

  constructor(url) {
    this.url = url;
    this.sent = [];
    this.readyState = 0;
    FakeSocket.all.push(this);
  }

  send(text) {
    this.sent.push(text);
  }

  open() {
    this.readyState = 1;
    this.onopen();
  }

  close(code = 1006) {
    this.readyState = 3;
    this.onclose({ code });
  }
}

function setup() {
  FakeSocket.all = [];
  const states = [];
  const c = new Connection('ws://h/menu', { WebSocketImpl: FakeSocket, onState: (s) => states.push(s) });
  let clock = 0;
  c.now = () => clock;
  const advance = (ms) => {
    clock += ms;
    mock.timers.tick(ms);
  };
  return { c, states, advance };
}

test('every open sends the refresh line; a drop reconnects', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const { c, states, advance } = setup();
    c.start();
    FakeSocket.all[0].open();
    assert.deepEqual(FakeSocket.all[0].sent, ['']);
    assert.equal(c.send('menu:room:#R1'), true);
    advance(60000);
    FakeSocket.all[0].close();
    assert.equal(c.send('x'), false, 'nothing is sent while down');
    advance(500);
    assert.equal(FakeSocket.all.length, 2);
    FakeSocket.all[1].open();
    assert.deepEqual(FakeSocket.all[1].sent, ['']);
    assert.deepEqual(states, ['open', 'reconnecting', 'open']);
  } finally {
    mock.timers.reset();
  }
});

test('connections that keep ending at once give way until asked again', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const { c, states, advance } = setup();
    c.start();
    for (let k = 0; k < 3; k += 1) {
      FakeSocket.all.at(-1).open();
      advance(100);
      FakeSocket.all.at(-1).close();
      advance(10000);
    }
    assert.equal(states.at(-1), 'replaced');
    const count = FakeSocket.all.length;
    advance(60000);
    assert.equal(FakeSocket.all.length, count, 'no further attempts');
    c.start();
    assert.equal(FakeSocket.all.length, count + 1);
    // A socket that could not connect at all is no sign of another panel.
    const { c: d, states: s2, advance: adv2 } = setup();
    d.start();
    for (let k = 0; k < 5; k += 1) {
      FakeSocket.all.at(-1).close();
      adv2(10000);
    }
    assert.equal(s2.includes('replaced'), false);
  } finally {
    mock.timers.reset();
  }
});

test('the server\'s reason ends the reconnection at once', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    for (const [code, state] of [[4001, 'replaced'], [1013, 'full']]) {
      const { c, states, advance } = setup();
      c.start();
      FakeSocket.all.at(-1).open();
      advance(60000);
      FakeSocket.all.at(-1).close(code);
      assert.equal(states.at(-1), state);
      const count = FakeSocket.all.length;
      advance(60000);
      assert.equal(FakeSocket.all.length, count, `${state}: no further attempts`);
      c.start();
      assert.equal(FakeSocket.all.length, count + 1, `${state}: asked again`);
    }
  } finally {
    mock.timers.reset();
  }
});

test('the socket address is relative to the page unless given', () => {
  const doc = { querySelector: () => ({ content: 'menu' }) };
  const cases = [
    ['http://10.213.0.1:8080/', 'ws://10.213.0.1:8080/menu'],
    ['https://nas.local/panel/index.html', 'wss://nas.local/panel/menu'],
    ['http://h/?socket=ws://other:9/x', 'ws://other:9/x'],
  ];
  for (const [href, want] of cases) assert.equal(socketUrl(new URL(href), doc), want, href);
});
