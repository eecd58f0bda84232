// The panel's own few texts; the menus bring their texts with them. The
// server's locale picks the language: one containing "de" is German, like
// the server's own texts.

const TEXTS = {
  en: {
    title: 'Tamber',
    windows: ['Users', 'Rooms', 'Room', 'Playing', 'Browse', 'Room settings', 'Dialog', 'Volume', 'User'],
    connecting: 'Connecting…',
    reconnecting: 'Connection lost. Reconnecting…',
    connected: 'Connected',
    replaced: 'This panel is open in another window.',
    full: 'The server serves as many panels as it can.',
    reconnect: 'Connect here',
    ok: 'OK',
    cancel: 'Cancel',
    close: 'Close',
    back: 'Back',
    home: 'Home',
    options: 'Options for %s',
    busy: 'Loading…',
    empty: 'Nothing here',
    password: 'Password',
    username: 'User name',
    alarm: 'alarm',
    minus: 'Quieter: %s',
    plus: 'Louder: %s',
    previous: 'Previous',
    play: 'Play',
    pause: 'Pause',
    next: 'Next',
    repeat: 'Repeat',
    shuffle: 'Shuffle',
    stop: 'Stop',
    cover: 'Show the list',
    artwork: 'Cover art',
    nav: 'Windows',
    mode: 'Mode',
    days: 'Days',
    volume: 'Volume',
    switchFor: '%s: switch',
    playFor: '%s: play',
    open: 'Open %s',
  },
  de: {
    title: 'Tamber',
    windows: ['Benutzer', 'Räume', 'Raum', 'Wiedergabe', 'Quellen', 'Raumeinstellungen', 'Dialog', 'Lautstärke', 'Benutzermenü'],
    connecting: 'Verbinde…',
    reconnecting: 'Verbindung unterbrochen. Verbinde neu…',
    connected: 'Verbunden',
    replaced: 'Diese Bedienung ist in einem anderen Fenster offen.',
    full: 'Der Server bedient schon so viele Bedienungen, wie er kann.',
    reconnect: 'Hier verbinden',
    ok: 'OK',
    cancel: 'Abbrechen',
    close: 'Schließen',
    back: 'Zurück',
    home: 'Start',
    options: 'Optionen für %s',
    busy: 'Lädt…',
    empty: 'Keine Einträge',
    password: 'Passwort',
    username: 'Benutzername',
    alarm: 'Wecker',
    minus: 'Leiser: %s',
    plus: 'Lauter: %s',
    previous: 'Zurück',
    play: 'Wiedergabe',
    pause: 'Pause',
    next: 'Weiter',
    repeat: 'Wiederholen',
    shuffle: 'Zufall',
    stop: 'Stopp',
    cover: 'Liste zeigen',
    artwork: 'Cover',
    nav: 'Fenster',
    mode: 'Modus',
    days: 'Tage',
    volume: 'Lautstärke',
    switchFor: '%s: schalten',
    playFor: '%s: abspielen',
    open: '%s öffnen',
  },
};

export function language(locale) {
  return /de/i.test(locale || '') ? 'de' : 'en';
}

export function texts(locale) {
  return TEXTS[language(locale)];
}

// A text with "%s" filled in.
export function fill(text, value) {
  return text.replace('%s', value);
}
