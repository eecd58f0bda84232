// The panel: one connection, the model of the nine windows, the view.

import { Connection, socketUrl } from './connection.js';
import { PanelModel } from './model.js';
import { View } from './view.js';

const model = new PanelModel();
let connection = null;
const view = new View(document, model, (line) => connection.send(line));

connection = new Connection(socketUrl(window.location, document), {
  onMessage(text) {
    const changes = model.feed(text, performance.now());
    if (changes.some((c) => c.probe === 'keep_alive')) connection.send('echo_alive');
    view.changed(changes);
  },
  onState(state) {
    view.setConnection(state);
  },
});
view.onReconnect = () => connection.start();
connection.start();

// For people and tools looking at a running panel.
window.tamberPanel = { model, view, connection };
