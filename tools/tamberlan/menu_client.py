"""A client of the server's menus as a graphical client sees them: discovery
on UDP 11224, one TCP connection to port 11224, text lines out, one JSON
object per line in, for the nine windows of a client's screen.

    ip = discover(2.0, bind_addr=PEER_IP, netns="tb-demo-peer")
    with MenuClient(ip, netns="tb-demo-peer").connect() as client:
        client.refresh()
        client.wait_for(lambda c: c.window(1).complete(), 5.0, "the rooms")
        room = client.find_item(1, text="Kitchen")
        client.tap(room)                       # sends its action line
        client.tap_icon(room)                  # its icon action
        client.page(4, 100)                    # "menu:paging:4:100"

Each window's state follows the objects of its menu: "prepare" starts the
list afresh (item count, url, locale), item objects fill it by index (the
static kinds artwork, busy, path and player have one slot each), "publish"
closes a round (scroll_id, popup) and makes the state the window's snapshot.
A list longer than a page arrives a page at a time and one round may carry
only part of it: `Window.complete()` says whether a page is all there.

The reader runs in a thread of its own: it splits the byte stream into lines
wherever the reads cut it, answers the keep-alive probe (when asked to) so
that the server keeps this connection when its slots are full, and counts
every line that is not one whole JSON object of the expected shape (two
objects spliced into one line, a cut object, bytes that are not UTF-8) in
`bad_count`, keeping the offending lines in `bad_lines`.

Connections and discovery go only to a loopback address or from inside a
namespace of the virtual LAN (see tamberlan.vlan): give netns= to create the
socket there. Stdlib only (Python 3.11).
"""

from __future__ import annotations

import collections
import dataclasses
import ipaddress
import json
import select
import socket
import threading
import time
from typing import Any, Callable, Optional, TypeVar

from .packet import MENU_PORT
from .vlan import in_netns, in_private_netns

__all__ = ["DISCOVERY_PORT", "DISCOVER_REQUEST", "DISCOVER_ANSWER", "KEEP_ALIVE", "ECHO_ALIVE",
           "WINDOW_COUNT", "PAGE_SIZE", "STATIC_KINDS", "MenuItem", "Window", "MenuClient",
           "MenuTimeout", "UnsafeAddress", "discover", "parse_discover_answer", "parse_line",
           "check_reachable"]

DISCOVERY_PORT = MENU_PORT
DISCOVER_REQUEST = b"KESTOR:DISCOVER:REQUEST"
DISCOVER_ANSWER = b"KESTOR:DISCOVER:ANSWER:"
KEEP_ALIVE = "keep_alive"
ECHO_ALIVE = "echo_alive"
WINDOW_COUNT = 9
PAGE_SIZE = 100
# Kinds that are not list items: one slot each in a menu, no item_id.
STATIC_KINDS = frozenset({"artwork", "busy", "path", "player"})
# Lines kept for a look at what went wrong.
BAD_LINES_KEPT = 100
# A menu object is at most 1023 bytes; far longer lines are cut.
LINE_MAX = 65536
LOG_KEPT = 50000

T = TypeVar("T")


class MenuTimeout(AssertionError):
    """wait_for gave up. An AssertionError, so that a test reports a failure."""


class UnsafeAddress(OSError):
    """The address is outside loopback and the caller is not inside a
    namespace of the virtual LAN."""


def check_reachable(host: str, netns: Optional[str] = None) -> None:
    """Raises UnsafeAddress unless host is a loopback address or the socket
    would live in a private namespace of the virtual LAN (netns, or the
    caller's own namespace when netns is None)."""
    try:
        if ipaddress.ip_address(host).is_loopback:
            return
    except ValueError:
        if host == "localhost":
            return
    private = in_netns(netns, in_private_netns) if netns else in_private_netns()
    if not private:
        raise UnsafeAddress(f"refusing to reach {host} from the machine's own network namespace; "
                            "run inside the virtual LAN (netns=...) or use a loopback address")


def _socket(kind: int, netns: Optional[str]) -> socket.socket:
    if netns:
        return in_netns(netns, lambda: socket.socket(socket.AF_INET, kind))
    return socket.socket(socket.AF_INET, kind)


def discover(timeout: float = 2.0, *, bind_addr: str = "0.0.0.0",
             target: str = "255.255.255.255", port: int = DISCOVERY_PORT,
             netns: Optional[str] = None) -> Optional[str]:
    """Sends one discovery request to target:port (broadcast by default,
    leaving through the interface of bind_addr) and returns the address
    that the first valid answer names, or None when none comes within
    timeout. A server answers later the more clients it has, and a second
    request would restart its delay, so the request is sent once."""
    check_reachable(target, netns)
    with _socket(socket.SOCK_DGRAM, netns) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.bind((bind_addr, 0))
        sock.sendto(DISCOVER_REQUEST, (target, port))
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            ready, _, _ = select.select([sock], [], [], left)
            if not ready:
                break
            data, _addr = sock.recvfrom(2048)
            ip = parse_discover_answer(data)
            if ip is not None:
                return ip
    return None


def parse_discover_answer(data: bytes) -> Optional[str]:
    """The address of an answer "KESTOR:DISCOVER:ANSWER:<dotted IPv4>", or
    None when the datagram is anything else."""
    if not data.startswith(DISCOVER_ANSWER):
        return None
    try:
        return str(ipaddress.IPv4Address(data[len(DISCOVER_ANSWER):].decode("ascii")))
    except (UnicodeDecodeError, ValueError):
        return None


# --------------------------------------------------------------------------
# Menu state


@dataclasses.dataclass
class MenuItem:
    """One item object as received: its window, its kind (the opcode) and
    every member as text."""

    window: int
    opcode: str
    fields: dict[str, str]

    @property
    def index(self) -> int:
        """The item's list index; -1 for the static kinds."""
        return _int(self.fields.get("item_id"), -1) if self.opcode not in STATIC_KINDS else -1

    def get(self, name: str, default: str = "") -> str:
        return self.fields.get(name, default)

    def number(self, name: str, default: int = 0) -> int:
        return _int(self.fields.get(name), default)

    @property
    def text(self) -> str:
        """What a person reads: the text member, or the caption of kinds
        that have one."""
        return self.fields.get("text", self.fields.get("caption", ""))

    @property
    def action(self) -> str:
        return self.fields.get("action", "")

    @property
    def icon_action(self) -> str:
        return self.fields.get("icon_action", "")

    @property
    def popup_action(self) -> str:
        return self.fields.get("popup_action", "")

    @property
    def icon(self) -> str:
        return self.fields.get("icon", "")

    @property
    def state(self) -> int:
        return self.number("state")

    def __str__(self) -> str:
        return f"[{self.window}:{self.index}] {self.opcode} {self.text!r}"


def _int(text: Optional[str], default: int) -> int:
    try:
        return int(text) if text is not None else default
    except ValueError:
        return default


@dataclasses.dataclass
class Window:
    """The state of one window: the list head of the last "prepare", the
    items received since, the static items, and the last "publish"."""

    number: int
    item_count: int = 0
    url: str = ""
    locale: str = ""
    items: dict[int, MenuItem] = dataclasses.field(default_factory=dict)
    statics: dict[str, MenuItem] = dataclasses.field(default_factory=dict)
    scroll_id: int = -1
    popup: int = 0
    prepares: int = 0      # "prepare" objects seen
    publishes: int = 0     # "publish" objects seen
    published_at: float = 0.0  # monotonic time of the last "publish"

    def copy(self) -> "Window":
        return dataclasses.replace(self, items=dict(self.items), statics=dict(self.statics))

    def item_list(self) -> list[MenuItem]:
        """The items within the item count, in list order."""
        return [self.items[i] for i in sorted(self.items) if i < self.item_count]

    def missing(self, first: int = 0, count: int = PAGE_SIZE) -> list[int]:
        """Indexes of the page first..first+count-1 (within the item
        count) that have not arrived."""
        return [i for i in range(first, min(first + count, self.item_count)) if i not in self.items]

    def complete(self, first: int = 0, count: int = PAGE_SIZE) -> bool:
        """A "prepare" came and every item of the page has arrived."""
        return self.prepares > 0 and not self.missing(first, count)

    @property
    def path(self) -> str:
        item = self.statics.get("path")
        return item.text if item else ""

    @property
    def busy(self) -> bool:
        item = self.statics.get("busy")
        return bool(item and item.state)

    @property
    def player(self) -> Optional[MenuItem]:
        return self.statics.get("player")

    @property
    def artwork(self) -> str:
        item = self.statics.get("artwork")
        return item.get("image") if item else ""

    def as_dict(self) -> dict[str, Any]:
        """A plain form for JSON output."""
        return {
            "window": self.number, "item_count": self.item_count, "url": self.url,
            "locale": self.locale, "scroll_id": self.scroll_id, "popup": self.popup,
            "path": self.path, "busy": self.busy, "artwork": self.artwork,
            "player": dict(self.player.fields) if self.player else None,
            "items": [{"index": it.index, "kind": it.opcode, **it.fields}
                      for it in self.item_list()],
        }


class _Lines:
    """Splits a byte stream into lines, wherever the reads cut it. A line
    longer than LINE_MAX is cut there; the rest up to its end is dropped."""

    def __init__(self) -> None:
        self.rest = b""
        self.skipping = False   # inside the dropped rest of an over-long line

    def feed(self, chunk: bytes) -> list[tuple[bytes, bool]]:
        """The lines that the chunk completes, each with True when it was
        cut."""
        out: list[tuple[bytes, bool]] = []
        *lines, rest = chunk.split(b"\n")
        for line in lines:
            if self.skipping:
                self.skipping = False
            else:
                whole = self.rest + line
                out.append((whole[:LINE_MAX], len(whole) > LINE_MAX))
            self.rest = b""
        if not self.skipping:
            self.rest += rest
            if len(self.rest) > LINE_MAX:
                out.append((self.rest[:LINE_MAX], True))
                self.rest, self.skipping = b"", True
        return out


def _no_duplicates(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    obj: dict[str, Any] = {}
    for key, value in pairs:
        if key in obj:
            raise ValueError(f"member {key} twice")
        obj[key] = value
    return obj


def parse_line(raw: bytes) -> dict[str, Any]:
    """One line as one object; ValueError when it is not exactly one JSON
    object of the menu stream's shapes: a probe ({"keep_alive":null} or
    {"echo_alive":null}) or a menu object whose members are all texts,
    beginning with window (0..8) and opcode."""
    text = raw.decode("utf-8")   # strict: a cut character is a fault too
    obj = json.loads(text, object_pairs_hook=_no_duplicates)
    if not isinstance(obj, dict):
        raise ValueError("not an object")
    if obj in ({KEEP_ALIVE: None}, {ECHO_ALIVE: None}):
        return obj
    if list(obj)[:2] != ["window", "opcode"]:
        raise ValueError("does not begin with window and opcode")
    if not all(isinstance(v, str) for v in obj.values()):
        raise ValueError("a member is not a text")
    window = _int(obj["window"], -1)
    if not 0 <= window < WINDOW_COUNT or obj["window"] != str(window):
        raise ValueError(f"window {obj['window']!r}")
    return obj


# --------------------------------------------------------------------------
# The client


class MenuClient:
    """One client connection; see the module's text."""

    # Any byte marks a client alive; this line has no effect beyond the
    # server's echo (an empty line would re-send all nine windows).
    KEEP_ALIVE_ANSWER = b"echo_alive\n"

    def __init__(self, host: str, port: int = MENU_PORT, *, netns: Optional[str] = None,
                 source: Optional[str] = None, answer_keep_alive: bool = True,
                 name: str = "") -> None:
        """source: the own address to connect from (the server keeps one
        connection per client address, except for loopback)."""
        self.host, self.port, self.netns, self.source = host, port, netns, source
        self.answer_keep_alive = answer_keep_alive
        self.name = name or f"menu client {host}:{port}"
        self.sock: Optional[socket.socket] = None
        self._cond = threading.Condition()
        self._send_lock = threading.Lock()
        self._reader: Optional[threading.Thread] = None
        self._lines = _Lines()
        self._live = [Window(n) for n in range(WINDOW_COUNT)]
        self._published = [Window(n) for n in range(WINDOW_COUNT)]
        # Every object received, with its arrival time and a running number.
        self.log: collections.deque[tuple[int, float, dict[str, Any]]] = \
            collections.deque(maxlen=LOG_KEPT)
        # Each window's snapshot as each "publish" made it (running number).
        self.snapshots: collections.deque[tuple[int, Window]] = collections.deque(maxlen=LOG_KEPT)
        self.received = 0            # objects received (valid ones)
        self.bad_count = 0           # lines that were not one valid object
        self.bad_lines: collections.deque[bytes] = collections.deque(maxlen=BAD_LINES_KEPT)
        self.keep_alives = 0         # probes received
        self.keep_alives_answered = 0
        self.echoes = 0              # {"echo_alive":null} received
        self.bytes_received = 0
        self.closed = False          # the server closed (or the socket failed)
        self.error: Optional[str] = None
        self.on_object: Optional[Callable[["MenuClient", dict[str, Any]], None]] = None

    # ---- connection

    def connect(self, timeout: float = 5.0) -> "MenuClient":
        """Connects (retrying while the port is refused, so a server that is
        still starting is waited for) and starts the reader."""
        check_reachable(self.host, self.netns)
        deadline = time.monotonic() + timeout
        while True:
            sock = _socket(socket.SOCK_STREAM, self.netns)
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                if self.source:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    sock.bind((self.source, 0))
                sock.connect((self.host, self.port))
                break
            except (ConnectionRefusedError, socket.timeout):
                sock.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.1)
            except OSError:
                sock.close()
                raise
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.attach(sock)
        return self

    def attach(self, sock: socket.socket) -> None:
        """Uses a connected socket and starts the reader."""
        self.sock = sock
        self.closed = False
        self._reader = threading.Thread(target=self._read_loop, name=self.name, daemon=True)
        self._reader.start()

    def close(self) -> None:
        sock, self.sock = self.sock, None
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        if self._reader is not None and self._reader is not threading.current_thread():
            self._reader.join(2.0)
        self._mark_closed()

    def __enter__(self) -> "MenuClient":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # ---- sending

    def send_raw(self, data: bytes) -> None:
        if self.sock is None:
            raise OSError("not connected")
        with self._send_lock:
            self.sock.sendall(data)

    def send_line(self, text: str) -> None:
        """Sends one line (LF ended); line breaks inside text would make it
        several lines and are refused."""
        if "\n" in text or "\r" in text:
            raise ValueError("a line break inside a line")
        self.send_raw(text.encode("utf-8") + b"\n")

    def refresh(self) -> None:
        """The empty line: every window is sent again."""
        self.send_line("")

    def echo(self) -> None:
        self.send_line(ECHO_ALIVE)

    def tap(self, item: MenuItem, text: str = "") -> str:
        """Sends the item's action, completed with text (a dialog's entry:
        the new name, the password). Returns the line sent."""
        return self._send_action(item.action, item, "action", text)

    def tap_icon(self, item: MenuItem) -> str:
        return self._send_action(item.icon_action, item, "icon_action")

    def tap_popup(self, item: MenuItem) -> str:
        return self._send_action(item.popup_action, item, "popup_action")

    def page(self, window: int, first: int) -> str:
        """Asks for the page of the list in window that starts at first."""
        line = f"menu:paging:{window}:{first}"
        self.send_line(line)
        return line

    def _send_action(self, action: str, item: MenuItem, what: str, text: str = "") -> str:
        if not action:
            raise ValueError(f"{item} has no {what}")
        line = action + text
        self.send_line(line)
        return line

    # ---- receiving

    def _read_loop(self) -> None:
        sock = self.sock
        assert sock is not None
        while chunk := self._receive(sock):
            self.feed(chunk)
        self._mark_closed()

    def _receive(self, sock: socket.socket) -> bytes:
        """The next bytes from sock; empty at its end or after an error."""
        try:
            return sock.recv(65536)
        except OSError as e:
            self.error = str(e) if self.sock is not None else None
            return b""

    def _mark_closed(self) -> None:
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def feed(self, chunk: bytes) -> None:
        """Takes bytes as read from the connection (the reader calls it)."""
        answer = False
        now = time.monotonic()
        with self._cond:
            self.bytes_received += len(chunk)
            for raw, cut in self._lines.feed(chunk):
                try:
                    if cut:
                        raise ValueError("over-long line")
                    obj = parse_line(raw)
                except ValueError:
                    self.bad_count += 1
                    self.bad_lines.append(raw)
                    continue
                if KEEP_ALIVE in obj:
                    self.keep_alives += 1
                    answer = answer or self.answer_keep_alive
                elif ECHO_ALIVE in obj:
                    self.echoes += 1
                else:
                    self._apply(obj, now)
                self.received += 1
                self.log.append((self.received, now, obj))
                if self.on_object is not None:
                    self.on_object(self, obj)
            self._cond.notify_all()
        if answer and self.sock is not None:
            try:
                self.send_raw(self.KEEP_ALIVE_ANSWER)
                self.keep_alives_answered += 1
            except OSError as e:
                self.error = str(e)

    def _apply(self, obj: dict[str, str], now: float) -> None:
        n = int(obj["window"])
        w = self._live[n]
        op = obj["opcode"]
        if op == "prepare":
            w.item_count = max(0, _int(obj.get("item_count"), 0))
            w.url, w.locale = obj.get("url", ""), obj.get("locale", "")
            w.items.clear()
            w.prepares += 1
        elif op == "publish":
            w.scroll_id = _int(obj.get("scroll_id"), -1)
            w.popup = _int(obj.get("popup"), 0)
            w.publishes += 1
            w.published_at = now
            self._published[n] = w.copy()
            self.snapshots.append((self.received + 1, self._published[n]))
        else:
            fields = {k: v for k, v in obj.items() if k not in ("window", "opcode")}
            item = MenuItem(n, op, fields)
            if op in STATIC_KINDS:
                w.statics[op] = item
            elif item.index >= 0:
                w.items[item.index] = item

    # ---- looking at the state

    def window(self, n: int, *, live: bool = False) -> Window:
        """A copy of window n as of its last "publish" (live=True: as of the
        last object received)."""
        with self._cond:
            return (self._live if live else self._published)[n].copy()

    def windows(self, *, live: bool = False) -> list[Window]:
        with self._cond:
            return [w.copy() for w in (self._live if live else self._published)]

    def items(self, n: int, *, live: bool = False) -> list[MenuItem]:
        return self.window(n, live=live).item_list()

    def find_item(self, window: int, *, text: Optional[str] = None, contains: Optional[str] = None,
                  opcode: Optional[str] = None, action: Optional[str] = None,
                  live: bool = False) -> Optional[MenuItem]:
        """The first item of window (in list order) whose text equals text,
        whose text contains contains, whose kind is opcode and whose action
        contains action (each when given); None when none does."""
        for item in self.items(window, live=live):
            if text is not None and item.text != text:
                continue
            if contains is not None and contains not in item.text:
                continue
            if opcode is not None and item.opcode != opcode:
                continue
            if action is not None and action not in item.action:
                continue
            return item
        return None

    def mark(self) -> int:
        """The running number of the last object received, for since()."""
        with self._cond:
            return self.received

    def since(self, mark: int, window: Optional[int] = None,
              opcode: Optional[str] = None) -> list[tuple[float, dict[str, Any]]]:
        """Objects received after mark (arrival time, object), optionally
        only those of one window and opcode."""
        with self._cond:
            out = []
            for seq, t, obj in self.log:
                if seq <= mark:
                    continue
                if window is not None and obj.get("window") != str(window):
                    continue
                if opcode is not None and obj.get("opcode") != opcode:
                    continue
                out.append((t, obj))
            return out

    def published_since(self, mark: int) -> tuple[list[Window], int]:
        """The window snapshots that "publish" objects made after mark, in
        arrival order (each as it was then), and the mark to give next."""
        with self._cond:
            return [w for seq, w in self.snapshots if seq > mark], self.received

    def wait_for(self, predicate: Callable[["MenuClient"], T], timeout: float = 5.0,
                 what: str = "") -> T:
        """Waits until predicate(self) is truthy and returns its value. The
        predicate runs each time objects arrive; it may call window(),
        items(), find_item() and since(). Raises MenuTimeout on timeout, or
        when the connection closes first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate(self)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    break
                self._cond.wait(min(left, 0.5))
        why = "the connection closed" if self.closed else f"not within {timeout:.1f} s"
        raise MenuTimeout(f"{self.name}: no {what or 'match'}: {why}\n" + self.describe())

    def wait_new(self, mark: int, timeout: float) -> bool:
        """Waits up to timeout for an object after mark; False when none
        came (or the connection closed)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.received <= mark and not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return self.received > mark

    def wait_closed(self, timeout: float = 5.0) -> bool:
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self.closed and (left := deadline - time.monotonic()) > 0:
                self._cond.wait(left)
            return self.closed

    def describe(self, last: int = 20) -> str:
        """The state in a few lines, for failure messages."""
        with self._cond:
            lines = [f"received {self.received} objects, {self.bad_count} bad lines, "
                     f"{self.keep_alives} keep-alive probes"]
            for w in self._live:
                if w.prepares or w.items or w.statics:
                    lines.append(f"  window {w.number}: count {w.item_count}, "
                                 f"{len(w.items)} items, {w.publishes} publishes, "
                                 f"path {w.path!r}, popup {w.popup}")
            lines += [f"  last: {json.dumps(obj)[:160]}" for _, _, obj in list(self.log)[-last:]]
            lines += [f"  BAD: {raw[:160]!r}" for raw in list(self.bad_lines)[-5:]]
            return "\n".join(lines)
