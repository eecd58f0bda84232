"""The menu client library (tamberlan.menu_client) and the terminal client
(tools/tamber_menu_client.py) against a scripted menu server on 127.0.0.1
in this process: lines split across reads, the keep-alive probe, window
state through prepare, items and publish, partial updates and pages, taps,
spliced or cut objects, discovery, and the tool's --json and command
modes. No server binary and no network namespace are needed."""

from __future__ import annotations

import json
import os
import random
import select
import socket
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path
from typing import Callable, Optional

from tamberlan.menu_client import (MenuClient, MenuTimeout, UnsafeAddress, discover, parse_line)
from tamberlan.vlan import in_private_netns

REPO = Path(__file__).resolve().parents[2]
TOOL = REPO / "tools" / "tamber_menu_client.py"
GUEST = "M025442D500010"
ROOM = "R0A0000000001" + "1"


def obj(window: int, opcode: str, **members: object) -> bytes:
    """One menu object line as a menu writes it: window and opcode first,
    every member a text."""
    body = {"window": str(window), "opcode": opcode, **{k: str(v) for k, v in members.items()}}
    return json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


def action_item(window: int, index: int, text: str, **extra: object) -> bytes:
    members = {"item_id": index, "text": text, "action": f"#{GUEST}:menu:room:#{ROOM}",
               "image": "pictures/room.png", "state": 0, "info": "", "icon": "",
               "icon_action": f"#{GUEST}:menu:join:#{ROOM}",
               "popup_action": f"#{GUEST}:menu:popup:show:name:#{ROOM}"}
    members.update(extra)
    return obj(window, "action", **members)


def prepare(window: int, count: int) -> bytes:
    return obj(window, "prepare", item_count=count, url="http://10.213.0.1/web/", locale="en")


def publish(window: int, popup: int = 0) -> bytes:
    return obj(window, "publish", scroll_id=-1, popup=popup)


def rooms_menu(names: list[str]) -> bytes:
    return (prepare(1, len(names)) + b"".join(action_item(1, i, n) for i, n in enumerate(names))
            + obj(1, "path", text="Rooms") + publish(1))


class FakeMenuServer:
    """The server end of one menu connection at a time on 127.0.0.1: records
    the lines the client sends (LF ended) and calls on_line for each."""

    def __init__(self, on_line: Optional[Callable[["FakeMenuServer", str], None]] = None) -> None:
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.on_line = on_line
        self.conn: Optional[socket.socket] = None
        self.peer: Optional[tuple[str, int]] = None
        self.lines: list[str] = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        try:
            conn, self.peer = self.listener.accept()
        except OSError:
            return
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.cond:
            self.conn = conn
            self.cond.notify_all()
        rest = b""
        while True:
            try:
                chunk = conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            *lines, rest = (rest + chunk).split(b"\n")
            for raw in lines:
                line = raw.decode()
                with self.cond:
                    self.lines.append(line)
                    self.cond.notify_all()
                if self.on_line:
                    try:
                        self.on_line(self, line)
                    except OSError:   # the client has gone meanwhile
                        pass

    def wait_connected(self, timeout: float = 5.0) -> socket.socket:
        with self.cond:
            self.cond.wait_for(lambda: self.conn is not None, timeout)
            assert self.conn is not None, "no client connected"
            return self.conn

    def send(self, data: bytes, chunks: Optional[list[int]] = None, pause: float = 0.0) -> None:
        """Sends data, cut after each given length when chunks are given."""
        conn = self.wait_connected()
        cuts = [0] + sorted(c for c in (chunks or []) if 0 < c < len(data)) + [len(data)]
        for a, b in zip(cuts, cuts[1:]):
            conn.sendall(data[a:b])
            if pause:
                time.sleep(pause)

    def wait_lines(self, count: int, timeout: float = 5.0) -> list[str]:
        with self.cond:
            self.cond.wait_for(lambda: len(self.lines) >= count, timeout)
            return list(self.lines)

    def close(self) -> None:
        if self.conn is not None:
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.conn.close()
        self.listener.close()


class ClientCase(unittest.TestCase):
    def serve(self, on_line=None) -> FakeMenuServer:
        server = FakeMenuServer(on_line)
        self.addCleanup(server.close)
        return server

    def client(self, server: FakeMenuServer, **kw) -> MenuClient:
        client = MenuClient("127.0.0.1", server.port, **kw).connect()
        self.addCleanup(client.close)
        server.wait_connected()
        return client


class StreamTest(ClientCase):
    STREAM = (rooms_menu(["Kitchen", "Bath \"2\"", "K\u00fcche \\ x"])
              + obj(7, "prepare", item_count=1, url="", locale="de")
              + obj(7, "slider", item_id=0, text="Kitchen", action=f"#{ROOM}:room:volume:",
                    min=0, max=40, pos=20, unit="")
              + publish(7))

    def check_state(self, client: MenuClient) -> None:
        rooms = client.window(1)
        self.assertEqual(rooms.item_count, 3)
        self.assertEqual([it.text for it in rooms.item_list()],
                         ["Kitchen", "Bath \"2\"", "K\u00fcche \\ x"])
        self.assertEqual(rooms.path, "Rooms")
        self.assertEqual(client.window(7).locale, "de")
        self.assertEqual(client.find_item(7, opcode="slider").number("pos"), 20)
        self.assertEqual(client.bad_count, 0)

    def test_objects_cut_anywhere_by_the_reads(self):
        # Every cut point of the stream, including inside a two-byte UTF-8
        # character, gives the same state as one read.
        for cut in range(1, len(self.STREAM)):
            client = MenuClient("127.0.0.1")
            client.feed(self.STREAM[:cut])
            client.feed(self.STREAM[cut:])
            with self.subTest(cut=cut):
                self.check_state(client)
                self.assertEqual(client.received, 9)

    def test_objects_through_the_socket_in_small_pieces(self):
        server = self.serve()
        client = self.client(server)
        rng = random.Random(7)
        server.send(self.STREAM, chunks=rng.sample(range(1, len(self.STREAM)), 60), pause=0.001)
        client.wait_for(lambda c: c.window(7).publishes, 5.0, "the volume window")
        self.check_state(client)


class ConnectTest(ClientCase):
    def test_connects_from_the_given_address(self):
        server = self.serve()
        self.client(server, source="127.0.0.2")
        self.assertEqual(server.peer[0], "127.0.0.2")

    def test_closed_by_the_server(self):
        server = self.serve()
        client = self.client(server)
        server.send(rooms_menu(["Kitchen"]))
        server.conn.shutdown(socket.SHUT_RDWR)
        self.assertTrue(client.wait_closed(3.0))
        self.assertEqual(len(client.items(1)), 1)
        with self.assertRaises(MenuTimeout):
            client.wait_for(lambda c: c.window(2).publishes, 5.0, "window 2")


class KeepAliveTest(ClientCase):
    def test_probe_answered_by_one_line_without_effect(self):
        server = self.serve()
        client = self.client(server)
        server.send(b'{"keep_alive":null}\n', chunks=[5])
        lines = server.wait_lines(1)
        # An empty line would make the server send every window again.
        self.assertEqual(lines, ["echo_alive"])
        client.wait_for(lambda c: c.keep_alives_answered == 1, 2.0, "the answer counted")
        self.assertEqual((client.keep_alives, client.bad_count), (1, 0))

    def test_probe_left_alone_when_asked(self):
        server = self.serve()
        client = self.client(server, answer_keep_alive=False)
        server.send(b'{"keep_alive":null}\n{"echo_alive":null}\n')
        client.wait_for(lambda c: c.echoes == 1, 2.0, "the echo")
        time.sleep(0.3)
        self.assertEqual(server.lines, [])
        self.assertEqual(client.keep_alives, 1)


class WindowStateTest(ClientCase):
    def setUp(self):
        self.server = self.serve()
        self.c = self.client(self.server)

    def push(self, data: bytes, window: int = 1) -> None:
        before = self.c.window(window).publishes
        self.server.send(data)
        self.c.wait_for(lambda c: c.window(window).publishes > before, 3.0, f"window {window}")

    def test_items_are_seen_at_publish(self):
        self.server.send(prepare(1, 2) + action_item(1, 0, "Kitchen"))
        self.c.wait_for(lambda c: c.window(1, live=True).items, 3.0, "the item")
        self.assertEqual(self.c.window(1).item_list(), [])      # not published yet
        self.assertFalse(self.c.window(1, live=True).complete())
        self.push(action_item(1, 1, "Bath") + publish(1))
        self.assertTrue(self.c.window(1).complete())
        self.assertEqual([it.text for it in self.c.items(1)], ["Kitchen", "Bath"])

    def test_partial_update_keeps_the_other_items(self):
        self.push(rooms_menu(["Kitchen", "Bath", "Hall"]))
        self.push(action_item(1, 1, "Bath", info="playing", state=1) + publish(1))
        items = self.c.items(1)
        self.assertEqual([(it.text, it.get("info"), it.state) for it in items],
                         [("Kitchen", "", 0), ("Bath", "playing", 1), ("Hall", "", 0)])
        self.assertEqual(self.c.window(1).prepares, 1)

    def test_a_new_prepare_starts_the_list_afresh(self):
        self.push(rooms_menu(["Kitchen", "Bath", "Hall"]))
        self.push(prepare(1, 1) + action_item(1, 0, "Cellar") + publish(1))
        self.assertEqual([it.text for it in self.c.items(1)], ["Cellar"])

    def test_static_items_popup_and_player(self):
        self.push(prepare(6, 1) + obj(6, "edit", item_id=0, text="Kitchen",
                                      action=f"#{GUEST}:menu:popup:hide;#{ROOM}:name:set:", state=1)
                  + publish(6, popup=2), window=6)
        self.push(prepare(3, 0) + obj(3, "busy", state=1) + obj(3, "artwork", image="cover.png")
                  + obj(3, "player", item_id=0, action=f"#S0:player:", icons="0101000",
                        pause="no", repeat="no", shuffle="yes", line_1="Song", line_2="Artist",
                        line_3="", service="radio") + publish(3), window=3)
        popup, playing = self.c.window(6), self.c.window(3)
        self.assertEqual((popup.popup, popup.items[0].opcode), (2, "edit"))
        self.assertTrue(playing.busy)
        self.assertEqual(playing.artwork, "cover.png")
        self.assertEqual((playing.player.get("line_1"), playing.player.get("icons")),
                         ("Song", "0101000"))
        self.assertEqual(playing.item_list(), [])   # statics are not list items
        self.push(obj(3, "busy", state=0) + publish(3), window=3)
        self.assertFalse(self.c.window(3).busy)

    def test_paging_asks_and_fills_the_next_page(self):
        def answer(server, line):
            if line.startswith("menu:paging:4:"):
                first = int(line.rsplit(":", 1)[1])
                server.send(b"".join(action_item(4, i, f"Station {i}")
                                     for i in range(first, min(first + 100, 150)))
                            + publish(4))
        self.server.on_line = answer
        self.push(prepare(4, 150) + b"".join(action_item(4, i, f"Station {i}")
                                             for i in range(100)) + publish(4), window=4)
        w = self.c.window(4)
        self.assertTrue(w.complete())
        self.assertEqual(w.missing(100), list(range(100, 150)))
        self.assertEqual(self.c.page(4, 100), "menu:paging:4:100")
        self.c.wait_for(lambda c: c.window(4).complete(100), 3.0, "the second page")
        self.assertEqual(len(self.c.items(4)), 150)
        self.assertEqual(self.server.lines, ["menu:paging:4:100"])

    def test_taps_send_the_item_actions(self):
        self.push(rooms_menu(["Kitchen"]) + prepare(2, 1) + obj(2, "button", item_id=0, text="Go",
                                                               action="") + publish(2))
        room = self.c.find_item(1, text="Kitchen")
        self.c.tap(room)
        self.c.tap_icon(room)
        self.c.tap_popup(room)
        self.c.tap(room, "extra")
        self.c.refresh()
        self.assertEqual(self.server.wait_lines(5), [
            f"#{GUEST}:menu:room:#{ROOM}", f"#{GUEST}:menu:join:#{ROOM}",
            f"#{GUEST}:menu:popup:show:name:#{ROOM}", f"#{GUEST}:menu:room:#{ROOM}extra", ""])
        with self.assertRaises(ValueError):
            self.c.tap(self.c.find_item(2, text="Go"))   # no action to send
        with self.assertRaises(ValueError):
            self.c.send_line("two\nlines")
        self.assertIsNone(self.c.find_item(1, text="Attic"))


class InvalidLineTest(ClientCase):
    CASES = [
        ("two objects spliced", obj(1, "text", item_id=0, text="a")[:20] + obj(1, "publish")),
        ("object cut short", b'{"window":"1","opcode":"text","item_id":"0","te\n'),
        ("two objects on one line", obj(1, "spacer", item_id=0)[:-1] + obj(1, "spacer", item_id=1)),
        ("cut UTF-8 character", '{"window":"1","opcode":"text","item_id":"0","text":"\u00fc'
                                .encode()[:-1] + b'"}\n'),
        ("member that is not a text", b'{"window":"1","opcode":"text","item_id":0,"text":""}\n'),
        ("window out of range", obj(9, "text", item_id=0, text="x")),
        ("member twice", b'{"window":"1","opcode":"text","text":"a","text":"b"}\n'),
        ("window and opcode not first", b'{"opcode":"text","window":"1"}\n'),
        ("not an object", b'["window"]\n'),
        ("empty line", b"\n"),
    ]

    def test_each_bad_line_counted_and_kept(self):
        for name, bad in self.CASES:
            with self.subTest(name):
                client = MenuClient("127.0.0.1")
                client.feed(prepare(1, 1) + bad + action_item(1, 0, "Kitchen") + publish(1))
                self.assertEqual(client.bad_count, bad.count(b"\n"))
                self.assertEqual(client.bad_lines[0], bad.split(b"\n")[0])
                self.assertEqual([it.text for it in client.items(1)], ["Kitchen"])

    def test_endless_line_is_cut_and_counted_once(self):
        client = MenuClient("127.0.0.1")
        client.feed(b'{"window":"1","opcode":"text","text":"' + b"x" * 70000)
        client.feed(b"y" * 70000)
        client.feed(b'"}\n' + rooms_menu(["Kitchen"]))
        self.assertEqual(client.bad_count, 1)
        self.assertEqual(len(client.bad_lines[0]), 65536)
        self.assertEqual([it.text for it in client.items(1)], ["Kitchen"])

    def test_bad_lines_through_the_socket(self):
        server = self.serve()
        client = self.client(server)
        server.send(self.CASES[0][1] + rooms_menu(["Kitchen"]), chunks=[10, 30, 60])
        client.wait_for(lambda c: c.window(1).publishes, 3.0, "the rooms")
        self.assertEqual(client.bad_count, 1)
        self.assertEqual(client.bad_lines[0] + b"\n", self.CASES[0][1])

    def test_parse_line_accepts_the_probes_and_objects(self):
        self.assertEqual(parse_line(b'{"keep_alive":null}'), {"keep_alive": None})
        self.assertEqual(parse_line(obj(0, "publish", scroll_id=-1, popup=0)[:-1])["popup"], "0")


class DiscoveryTest(unittest.TestCase):
    def beacon(self, answers: list[bytes]) -> tuple[socket.socket, list[bytes]]:
        """A beacon on 127.0.0.1 that sends answers to whoever asks."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        self.addCleanup(sock.close)
        got: list[bytes] = []

        def run():
            try:
                data, addr = sock.recvfrom(2048)
            except OSError:
                return
            got.append(data)
            if data == b"KESTOR:DISCOVER:REQUEST":
                for a in answers:
                    sock.sendto(a, addr)
        threading.Thread(target=run, daemon=True).start()
        return sock, got

    def test_first_valid_answer_wins(self):
        sock, got = self.beacon([b"KESTOR:DISCOVER:ANSWER:999.1.1.1", b"hello",
                                 b"KESTOR:DISCOVER:ANSWER:10.213.0.1"])
        ip = discover(2.0, bind_addr="127.0.0.1", target="127.0.0.1",
                      port=sock.getsockname()[1])
        self.assertEqual(ip, "10.213.0.1")
        self.assertEqual(got, [b"KESTOR:DISCOVER:REQUEST"])

    def test_no_answer_gives_none(self):
        sock, _ = self.beacon([])
        started = time.monotonic()
        self.assertIsNone(discover(0.3, bind_addr="127.0.0.1", target="127.0.0.1",
                                   port=sock.getsockname()[1]))
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

    @unittest.skipIf(in_private_netns(), "inside a namespace of the virtual LAN")
    def test_refuses_the_machines_own_network(self):
        with self.assertRaises(UnsafeAddress):
            discover(0.1, target="255.255.255.255")
        with self.assertRaises(UnsafeAddress):
            MenuClient("10.213.0.1").connect(0.1)


def run_tool(*args: str, stdin=subprocess.DEVNULL, **kw) -> subprocess.Popen:
    env = dict(os.environ, PYTHONPATH=str(REPO / "tools"), PYTHONDONTWRITEBYTECODE="1")
    return subprocess.Popen([sys.executable, str(TOOL), *args], stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, **kw)


def menus_on_refresh(server: FakeMenuServer, line: str) -> None:
    if line == "":
        server.send(rooms_menu(["Kitchen", "Bath"]) + prepare(0, 1)
                    + action_item(0, 0, "Anna") + publish(0))
    elif line == "bad":
        server.send(b'{"window":"1","opcode":"te{"window":"1"}\n')


class ToolTest(ClientCase):
    def test_json_mode_prints_each_published_window(self):
        server = self.serve(menus_on_refresh)
        proc = run_tool("--host", "127.0.0.1", "--port", str(server.port), "--json",
                        "--send", "menu:home", "--send", "echo_alive", "--gap", "0.1",
                        "--duration", "1.5")
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0, err)
        windows = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual([w["window"] for w in windows], [1, 0])
        rooms = windows[0]
        self.assertEqual((rooms["item_count"], rooms["path"], rooms["popup"]), (2, "Rooms", 0))
        self.assertEqual([(it["index"], it["kind"], it["text"]) for it in rooms["items"]],
                         [(0, "action", "Kitchen"), (1, "action", "Bath")])
        self.assertEqual(server.lines, ["", "menu:home", "echo_alive"])

    def test_json_mode_reports_bad_lines(self):
        server = self.serve(menus_on_refresh)
        proc = run_tool("--host", "127.0.0.1", "--port", str(server.port), "--json",
                        "--windows", "0", "--send", "bad", "--gap", "0.1", "--duration", "1")
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 3, err)
        self.assertEqual([json.loads(l)["window"] for l in out.decode().splitlines()], [0])
        self.assertIn(b"opcode\":\"te{", err)

    def test_discovery_then_connection(self):
        server = self.serve(menus_on_refresh)
        beacon = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        beacon.bind(("127.0.0.1", 0))
        self.addCleanup(beacon.close)
        proc = run_tool("--discover-to", "127.0.0.1", "--discover-port",
                        str(beacon.getsockname()[1]), "--bind", "127.0.0.1",
                        "--port", str(server.port), "--json", "--duration", "1")
        ready, _, _ = select.select([beacon], [], [], 10)
        self.assertTrue(ready, "no discovery request")
        data, addr = beacon.recvfrom(100)
        self.assertEqual(data, b"KESTOR:DISCOVER:REQUEST")
        beacon.sendto(b"KESTOR:DISCOVER:ANSWER:127.0.0.1", addr)
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(len(out.splitlines()), 2)
        self.assertIn(b"server at 127.0.0.1", err)

    def test_commands_tap_by_number(self):
        def script(server, line):
            menus_on_refresh(server, line)
            if line == "":
                server.send(prepare(6, 1) + obj(6, "edit", item_id=0, text="Kitchen",
                                                action=f"#{GUEST}:menu:popup:hide;#{ROOM}:name:set:",
                                                state=1) + publish(6, popup=2))
        server = self.serve(script)
        proc = run_tool("--host", "127.0.0.1", "--port", str(server.port), stdin=subprocess.PIPE)
        self.addCleanup(proc.kill)
        # Commands go once the windows are shown.
        shown = b""
        deadline = time.monotonic() + 10
        while b"== 6 popup" not in shown or b"== 1 rooms" not in shown:
            self.assertLess(time.monotonic(), deadline, shown)
            ready, _, _ = select.select([proc.stdout], [], [], 1)
            if ready:
                shown += os.read(proc.stdout.fileno(), 65536)
        self.assertIn(b"1.1   action   Bath  (tip)", shown)
        self.assertIn(b"dialog", shown)
        out, err = proc.communicate(b"1.1\ni 1.0\np 1.0\nd Cellar\ng 4 100\nr\ns menu:back\n1.9\nq\n",
                                    timeout=20)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"no item 1.9", out)
        self.assertEqual(server.wait_lines(8)[1:], [
            f"#{GUEST}:menu:room:#{ROOM}", f"#{GUEST}:menu:join:#{ROOM}",
            f"#{GUEST}:menu:popup:show:name:#{ROOM}",
            f"#{GUEST}:menu:popup:hide;#{ROOM}:name:set:Cellar", "menu:paging:4:100", "",
            "menu:back"])


if __name__ == "__main__":
    unittest.main()
