"""Kit for the source services end to end: a menu client on a peer
(MenuWatcher: asks a service's menus for windows with menu requests and
keeps what the answers carry), actions to a source with their replies, the
source's status records, and stored manifests seeded before a start or
edited while the server runs. Shared by test_sources.py and
bench/sources_bench.py.
"""

from __future__ import annotations

import json
import time
from pathlib import Path
from typing import Any, Callable, Iterable, Optional, Sequence

from audio_kit import Room
from lanpeer import SERVER_ID, SERVER_IP, Peer, VirtualLan, scaled
from tamberlan import (CLASS_MENU, CLASS_SOURCE, OP_MENU_ANSWER, OP_SERVICE_ANSWER,
                       OP_STATUS_ANSWER, TbId, action, status_request)
from tamberlan.actions import KIND_REPLY
from tamberlan.menus import (CODE_PAGE, CODE_REFRESH, CODE_WATCH, STATIC_OPCODES,
                             menu_request)
from tamberlan.radio import write_station_list
from tamberlan.services import service_request

WINDOW_PLAYING = 3
WINDOW_BROWSER = 4
WINDOW_POPUP = 6
SOURCE_WINDOWS = (WINDOW_PLAYING, WINDOW_BROWSER, WINDOW_POPUP)
WEB_BASE = f"http://{SERVER_IP}/webman/3rdparty/HalvoTamberServer/web/"


def source_id(index: int = 0) -> TbId:
    return SERVER_ID.service(CLASS_SOURCE, index)


def source_group(index: int = 0) -> str:
    """The stream group of a source: 236.(240 | index).c.d of 10.213.0.1."""
    return f"236.{240 | index}.0.1"


def source_room(lan: VirtualLan, index: int, *, ip: str, duration: float, **kw: Any) -> Room:
    """A room simulator on ip asking for the stream of source index."""
    return Room(lan, source_id(index).raw.hex(), source_group(index), ip=ip, duration=duration,
                **kw)


# --------------------------------------------------------------------------
# Menus

class MenuWatcher:
    """A menu client living on a peer. It asks the menus of one service for
    the given windows (code 1 again every 8 s while it pumps, as the menu
    server does) and keeps every object the answers carry: `log` in order
    of arrival as (time, window, object), `objects` the latest per (window,
    opcode, item_id) (item_id None for objects without one), `rows` the
    latest list item per window and item id, `prepares` the latest
    "prepare" per window. Values stay texts as sent."""

    def __init__(self, peer: Peer, service: TbId, windows: Sequence[int] = SOURCE_WINDOWS,
                 requester: Optional[TbId] = None) -> None:
        self.peer = peer
        self.service = service
        self.windows = tuple(windows)
        self.requester = requester or peer.service_id(CLASS_MENU, 0)
        self.log: list[tuple[float, int, dict[str, str]]] = []
        self.objects: dict[tuple[int, str, Optional[int]], dict[str, str]] = {}
        self.rows: dict[int, dict[int, dict[str, str]]] = {w: {} for w in self.windows}
        self.prepares: dict[int, dict[str, str]] = {}
        self.answers = 0
        self._watched = 0.0

    # ---- requests

    def request(self, window: int, code: int, parameter: int = 0) -> None:
        self.peer.send(menu_request(self.service, self.requester, window, code, parameter))

    def watch(self) -> None:
        for w in self.windows:
            self.request(w, CODE_WATCH)
        self._watched = time.monotonic()

    def refresh(self, window: Optional[int] = None) -> None:
        for w in (self.windows if window is None else (window,)):
            self.request(w, CODE_REFRESH)
        self._watched = time.monotonic()

    def page(self, window: int, start: int) -> None:
        self.request(window, CODE_PAGE, start)

    # ---- answers

    def _take(self, packet: Any) -> None:
        body = packet.body
        self.answers += 1
        for obj in body.objects:
            window = int(obj["window"])
            item = int(obj["item_id"]) if "item_id" in obj else None
            self.log.append((packet.time, window, obj))
            self.objects[(window, obj["opcode"], item)] = obj
            if obj["opcode"] == "prepare":
                # A new list (or a refresh) begins: the client forgets the rows.
                self.prepares[window] = obj
                self.rows[window] = {}
            elif obj["opcode"] not in STATIC_OPCODES and item is not None:
                self.rows.setdefault(window, {})[item] = obj

    def pump(self, duration: float = 0.0) -> None:
        """Takes the answers of this menu that arrive within duration (and
        those waiting); asks again every 8 s so the menus keep it as guest."""
        deadline = time.monotonic() + duration
        while True:
            if self._watched and time.monotonic() - self._watched > 8:
                self.watch()
            p = self.peer.recv(max(0.0, min(0.05, deadline - time.monotonic())), OP_MENU_ANSWER,
                               predicate=lambda p: p.body.menu == self.service)
            if p is not None:
                if p.error:
                    raise AssertionError(f"malformed menu answer: {p.summary()}")
                self._take(p)
                continue
            if time.monotonic() >= deadline:
                return

    def mark(self) -> int:
        return len(self.log)

    def since(self, mark: int, window: Optional[int] = None,
              opcode: Optional[str] = None) -> list[dict[str, str]]:
        return [o for _, w, o in self.log[mark:]
                if (window is None or w == window) and (opcode is None or o["opcode"] == opcode)]

    def count(self, window: int) -> Optional[int]:
        prepare = self.prepares.get(window)
        return int(prepare["item_count"]) if prepare else None

    def items(self, window: int) -> list[Optional[dict[str, str]]]:
        """The list as the client shows it: the latest item per id below
        the item count of the last "prepare" (None where none came yet)."""
        n = self.count(window) or 0
        rows = self.rows.get(window, {})
        return [rows.get(i) for i in range(n)]

    def static(self, window: int, opcode: str) -> Optional[dict[str, str]]:
        for key in ((window, opcode, None), (window, opcode, 0)):
            if key in self.objects:
                return self.objects[key]
        return None

    def wait(self, check: Callable[["MenuWatcher"], Any], what: str, timeout: float = 10.0) -> Any:
        """Pumps until check(self) returns something true; returns it."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            try:
                got = check(self)
            except (KeyError, TypeError, IndexError, ValueError):
                got = None
            if got:
                return got
            if time.monotonic() >= deadline:
                raise AssertionError(f"menus of {self.service}: no {what} within {timeout} s; "
                                     f"last objects:\n" + "\n".join(
                                         f"  {o}" for _, _, o in self.log[-15:])
                                     + "\n" + self.peer.lan.output_tail())
            self.pump(0.05)

    def wait_list(self, window: int, check: Callable[[list[dict[str, str]]], bool], what: str,
                  timeout: float = 10.0) -> list[dict[str, str]]:
        """Pumps until the whole list of window has come and check(list)
        holds."""
        def ready(w: "MenuWatcher"):
            items = w.items(window)
            return items if w.count(window) is not None and all(items) and check(items) else None
        return self.wait(ready, what, timeout)


def captions(items: Iterable[dict[str, str]]) -> list[str]:
    return [i["text"] for i in items]


# --------------------------------------------------------------------------
# Actions, replies and status

def split_fields_dict(fields: Sequence[str]) -> dict[str, str]:
    """name=value fields of a status record as a dict."""
    out = {}
    for f in fields:
        name, eq, value = f.partition("=")
        if eq:
            out[name] = value
    return out


class SourceDriver:
    """Sends actions to a source from a peer (one action packet per ";"
    piece, as a sender splits them) and reads the replies and the status
    records about the source."""

    def __init__(self, peer: Peer, service: TbId, sender: Optional[TbId] = None) -> None:
        self.peer = peer
        self.service = service
        self.sender = sender or peer.service_id(CLASS_MENU, 1)

    def flush(self) -> None:
        """Forgets the replies and status records about the source that
        wait in the inbox (a reply to the users' reset, a status sent
        twice), so that what follows is read fresh."""
        self.peer.recv_all(0, OP_STATUS_ANSWER, predicate=lambda p: p.body.id == self.service)

    def send(self, text: str) -> None:
        self.flush()
        for piece in text.split(";"):
            self.peer.send(action(self.service, piece, sender=self.sender))

    def act(self, text: str, timeout: float = 5.0) -> list[str]:
        """Sends text and returns each piece's reply result: "ok",
        "warning:message" or "error:message"."""
        self.flush()
        results = []
        for piece in text.split(";"):
            self.peer.send(action(self.service, piece, sender=self.sender))
            reply = self.peer.expect(OP_STATUS_ANSWER, timeout=timeout,
                                     what=f"reply to {piece!r}",
                                     predicate=lambda p, piece=piece: (
                                         p.body.id == self.service and p.body.kind == KIND_REPLY
                                         and p.body.fields[2:3] == [f"[{piece}]"]))
            results.append(":".join(reply.body.fields[3:]))
        return results

    def records(self, word: str, duration: float) -> list[list[str]]:
        """Status records about the source whose first field is word."""
        got = self.peer.recv_all(scaled(duration), OP_STATUS_ANSWER, predicate=lambda p: (
            p.body.id == self.service and p.body.fields[1:2] == [word]))
        return [p.body.fields[1:] for p in got]

    def status(self, check: Callable[[dict[str, str]], bool], what: str,
               timeout: float = 10.0) -> dict[str, str]:
        """The source's "status" record (name, stream, info, cover) that
        satisfies check; asks for it again while none does."""
        deadline = time.monotonic() + scaled(timeout)
        start = len(self.peer.history)
        asked = 0.0
        while time.monotonic() < deadline:
            if time.monotonic() - asked > 2:
                self.peer.send(status_request(self.service))
                asked = time.monotonic()
            p = self.peer.recv(0.1, OP_STATUS_ANSWER, predicate=lambda p: (
                p.body.id == self.service and p.body.kind != KIND_REPLY
                and p.body.fields[1:2] == ["status"]))
            if p is not None:
                record = split_fields_dict(p.body.fields[2:])
                if check(record):
                    return record
        raise AssertionError(f"no status of {self.service} with {what}\n"
                             + self.peer.describe(start) + self.peer.lan.output_tail())

    def service_answer(self, check: Callable[[Any], bool], what: str, timeout: float = 6.0):
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            self.peer.send(service_request(self.service))
            got = self.peer.recv_all(0.5, OP_SERVICE_ANSWER,
                                     predicate=lambda p: p.body.service == self.service)
            for p in got:
                if check(p.body):
                    return p.body
        raise AssertionError(f"no service answer of {self.service} with {what}\n"
                             + self.peer.lan.output_tail())


def has_source_services(lan: VirtualLan, peer: Peer, timeout: float = 6.0) -> bool:
    """True when the running server answers for its first source service
    with the type of a server source."""
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        peer.send(service_request(source_id(0)))
        got = peer.recv_all(0.5, OP_SERVICE_ANSWER,
                            predicate=lambda p: p.body.service == source_id(0))
        if any(p.body.type.endswith(".server") for p in got):
            return True
    return False


# --------------------------------------------------------------------------
# Stored manifests

def station(name: str, url: str, cover: str = "") -> dict[str, str]:
    return {"name": name, "url": url, "cover": cover}


def dead_url(tag: str) -> str:
    """A station address on the peer where nothing listens (refused at once)."""
    return f"http://10.213.0.2:9/{tag}.mp3"


RADIO_TITLE = "Tamber - Test Tune"


def seed_test_radio(lan: VirtualLan, service: TbId, stations: int) -> Any:
    """icecast2 with the test station (two tones, RADIO_TITLE) stored as the
    first of service's stations, then stations - 1 dead ones; returns the
    station's stream."""
    from tamberlan.radio import Icecast, two_tones

    radio = lan.partner(Icecast).source("/tamber.mp3", tune=two_tones(440, 1000),
                                        name="Tamber Radio", title=RADIO_TITLE)
    entries = [station("Tamber Radio", radio.url, "tamber.png")]
    entries += [station(f"Station {n}", dead_url(f"s{n}")) for n in range(2, stations + 1)]
    seed_stations(lan, service, entries)
    return radio


def manifest_path(lan: VirtualLan, service: TbId) -> Path:
    return Path(lan.manifest_dir) / f"{service.text}.kst"


def seed_stations(lan: VirtualLan, service: TbId, stations: Sequence[dict[str, str]]) -> Path:
    """Stores a manifest whose radio list holds stations (before a start,
    or while running: the store commits the edited file)."""
    path = manifest_path(lan, service)
    write_station_list(path, stations)
    return path


def read_manifest(lan: VirtualLan, service: TbId) -> Optional[dict[str, Any]]:
    try:
        return json.loads(manifest_path(lan, service).read_bytes())
    except (FileNotFoundError, ValueError):
        return None


def wait_manifest(lan: VirtualLan, service: TbId, check: Callable[[dict[str, Any]], Any],
                  what: str, timeout: float = 10.0) -> dict[str, Any]:
    deadline = time.monotonic() + scaled(timeout)
    doc = None
    while time.monotonic() < deadline:
        doc = read_manifest(lan, service)
        try:
            if doc is not None and check(doc):
                return doc
        except (KeyError, TypeError, IndexError):
            pass
        time.sleep(0.05)
    raise AssertionError(f"stored manifest of {service} never had {what}; last: "
                         f"{json.dumps(doc)[:2000] if doc else doc}\n" + lan.output_tail())


def stations_of(doc: dict[str, Any]) -> list[dict[str, str]]:
    return doc["setup"]["radio"]["station_list"]


def favorites_of(doc: dict[str, Any]) -> list[dict[str, str]]:
    return doc["state"]["favorite"]["favorite_list"]
