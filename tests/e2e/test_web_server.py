"""The web server end to end: the server in its namespace with its web
listener on port 8080 and a panel folder of the test's own, clients in the
peer namespace. Files and the paths that must not reach outside the
folder; WebSocket menu clients as the TCP ones see the menus (the same
windows, taps that other clients see, slots by address shared with TCP);
bad frames, oversized messages and a client that never reads close only
that client; 33 clients at once."""

from __future__ import annotations

import os
import socket
import struct
import subprocess
import sys
import time

import test_menu_tree as tree
from lanpeer import (OP_ACTION, PEER_IP, REPO, SERVER_IP, LanTestCase, netns_socket, scaled,
                     wait_closed)
from tamberlan.menu_client import MenuClient
from tamberlan.menus import menu_answer
from tamberlan.web_client import (OP_BINARY, OP_CLOSE, OP_TEXT, WEB_PORT, Frames, WebMenuClient,
                                  frame, handshake, http_request)
from test_menu_server import MenuPeerCase, flood_two_guests, text_object

MENU_PORT = 11224
SLOTS = 32
REPLACED, FULL = 4001, 1013  # close codes: another connection took the slot; no free slot

FILES = {
    "index.html": (b"<!DOCTYPE html><title>panel</title>\n", "text/html; charset=utf-8"),
    "style.css": (b"body { margin: 0 }\n", "text/css; charset=utf-8"),
    "app.js": (b"'use strict';\n", "text/javascript; charset=utf-8"),
    "tree.json": (b'{"a":1}\n', "application/json"),
    "pictures/room.png": (b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40, "image/png"),
    "pictures/logo.svg": (b"<svg xmlns='http://www.w3.org/2000/svg'/>\n", "image/svg+xml"),
}
SECRET = b"secret text outside the panel\n"


class WebServerTest(MenuPeerCase):
    def lan_options(self):
        options = super().lan_options()
        options["ini"]["webserver/root"] = "{dir}/web"
        return options

    def before_start(self):
        root = os.path.join(self.lan.dir, "web")
        for name, (data, _type) in FILES.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        for name in ("secret.png", "secret.ini"):
            with open(os.path.join(self.lan.dir, name), "wb") as f:
                f.write(SECRET)
        with open(os.path.join(root, "server.ini"), "wb") as f:
            f.write(SECRET)
        os.symlink(os.path.join(self.lan.dir, "secret.png"), os.path.join(root, "leak.png"))
        os.symlink(self.lan.dir, os.path.join(root, "up"))
        os.symlink("pictures/room.png", os.path.join(root, "inside.png"))

    # ---- helpers

    def connect_socket(self, port: int = WEB_PORT, source: str = PEER_IP,
                       rcvbuf: int = 0) -> socket.socket:
        sock = netns_socket(self.lan.peer_ns, kind=socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.bind((source, 0))
        sock.settimeout(scaled(5.0))
        deadline = time.monotonic() + scaled(10.0)
        while True:
            try:
                sock.connect((SERVER_IP, port))
                break
            except ConnectionRefusedError:   # the listener may open late
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        sock.settimeout(None)
        return sock

    def get(self, target: str, method: str = "GET"):
        return http_request(self.connect_socket(), target, method)

    def web_client(self, source: str = PEER_IP, **kw) -> WebMenuClient:
        c = WebMenuClient(SERVER_IP, netns=self.lan.peer_ns, source=source, **kw)
        c.connect(timeout=scaled(10.0))
        self.clients.append(c)
        return c

    def tcp_client(self, source: str = PEER_IP) -> MenuClient:
        c = MenuClient(SERVER_IP, MENU_PORT, netns=self.lan.peer_ns, source=source)
        c.connect(timeout=scaled(10.0))
        self.clients.append(c)
        return c

    def raw_web_socket(self, source: str = PEER_IP) -> socket.socket:
        sock = self.connect_socket(source=source)
        status, _rest = handshake(sock, SERVER_IP)
        self.assertEqual(status, 101)
        return sock

    # ---- files

    def test_files_are_served_with_their_types_and_nothing_else(self):
        for name, (data, mime) in FILES.items():
            status, fields, body = self.get("/" + name)
            self.assertEqual((status, fields.get("content-type"), body), (200, mime, data), name)
        status, fields, body = self.get("/")
        self.assertEqual((status, body), (200, FILES["index.html"][0]))
        status, fields, body = self.get("/inside.png")   # a link that stays inside
        self.assertEqual((status, body), (200, FILES["pictures/room.png"][0]))

        status, fields, body = self.get("/pictures/room.png", "HEAD")
        self.assertEqual((status, fields.get("content-length"), body),
                         (200, str(len(FILES["pictures/room.png"][0])), b""))
        status, fields, _ = self.get("/index.html", "POST")
        self.assertEqual(status, 405)
        self.assertEqual(fields.get("allow"), "GET, HEAD")
        for target in ("/missing.html", "/pictures", "/pictures/", "/server.ini", "/menu"):
            self.assertEqual(self.get(target)[0], 404, target)

    def test_the_forwarder_brings_the_panel_to_loopback(self):
        tool = [sys.executable, str(REPO / "tools" / "tamber_web_forward.py"),
                "--netns", self.lan.peer_ns]
        refused = subprocess.run(tool + ["--listen", f"{PEER_IP}:0"], capture_output=True,
                                 text=True, timeout=30)
        self.assertEqual(refused.returncode, 2, "only loopback may listen")
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        forward = subprocess.Popen(tool + ["--listen", f"127.0.0.1:{port}"],
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(forward.stdout.close)
        self.addCleanup(forward.wait, 10)
        self.addCleanup(forward.terminate)
        self.assertIn("web panel: open", forward.stdout.readline())
        # This socket is the machine's own, on loopback: the forwarder
        # carries it into the virtual LAN.
        with socket.create_connection(("127.0.0.1", port), timeout=scaled(5.0)) as sock:
            status, _fields, body = http_request(sock, "/")
        self.assertEqual((status, body), (200, FILES["index.html"][0]))

    def test_paths_outside_the_folder_are_refused(self):
        targets = ["/../secret.png", "/pictures/../../secret.png", "/%2e%2e/secret.png",
                   "/%2E%2E%2Fsecret.png", "/..%2fsecret.png", "/..%5csecret.png",
                   "/.%2e/secret.png", "//secret.png", "/leak.png", "/up/secret.png",
                   "/%00.png", "/x%zz.png", "secret.png",
                   "http://10.213.0.1/../secret.png", "/" + "a/" * 600 + "x.png"]
        for target in targets:
            status, _fields, body = self.get(target)
            self.assertIn(status, (400, 404), target)
            self.assertNotIn(SECRET, body, target)
        self.lan.assert_running()

    # ---- menu clients

    def test_pages_of_other_sites_may_not_open_the_menu(self):
        for origin, status in (("http://evil.example", 403), ("null", 403),
                               (f"http://{SERVER_IP}", 101), (f"http://{SERVER_IP}:8080", 101)):
            self.assertEqual(handshake(self.connect_socket(), SERVER_IP, origin=origin)[0],
                             status, origin)

    def test_web_client_lines_and_objects_are_those_of_a_tcp_client(self):
        c = self.web_client()
        self.wait_handled(c)
        self.assertEqual(c.echoes, 1)
        guest = self.guest_of(c.send_line)
        # Objects of a menu answer arrive one per message, without line feeds.
        objects = [text_object(7, n, f"item {n}") for n in range(3)]
        self.peer.send(menu_answer(guest, 7, b"".join(objects)))
        c.wait_for(lambda c: len(c.since(0, window=7, opcode="text")) >= 3, scaled(5.0),
                   "the three objects")
        self.assertEqual([o["text"] for _, o in c.since(0, window=7, opcode="text")],
                         ["item 0", "item 1", "item 2"])
        self.assertEqual((c.bad_count, c.lf_messages), (0, 0))
        # An over-long line is cut to 255 characters, as on TCP.
        token = "x" * 300
        c.send_line(f"#{self.service.text}:{token}")
        p = self.peer.expect(OP_ACTION, predicate=lambda p: p.body.text.startswith("xxx"))
        self.assertEqual(len(f"#{self.service.text}:") + len(p.body.text), 255)

    def test_slot_by_address_is_shared_between_tcp_and_websocket(self):
        tcp = self.tcp_client()
        guest = self.guest_of(tcp.send_line)
        web = self.web_client()
        tcp.wait_for(lambda c: c.closed, scaled(5.0), "the TCP client replaced")
        self.assertEqual(self.guest_of(web.send_line), guest)
        again = self.tcp_client()
        web.wait_for(lambda c: c.closed, scaled(5.0), "the web client replaced")
        self.assertEqual(web.close_code, REPLACED, "the panel is told why")
        self.assertEqual(self.guest_of(again.send_line), guest)

    def test_bad_frames_and_oversized_messages_close_only_that_client(self):
        keeper = self.web_client()
        self.wait_handled(keeper)
        bad = {
            "oversized": frame(b"x" * 5000),
            "unmasked": frame(b"echo_alive", mask=False),
            "reserved opcode": frame(b"echo_alive", 3),
            "reserved bits": frame(b"echo_alive", rsv=4),
            "binary": frame(b"echo_alive", OP_BINARY),
            "bad UTF-8": frame(b"\xff\xfe", OP_TEXT),
            "oversized in pieces": frame(b"x" * 3000, fin=False) + frame(b"y" * 3000, 0),
        }
        for what, data in bad.items():
            sock = self.raw_web_socket()
            sock.sendall(data)
            closed, _ = wait_closed(sock, 6.0)
            self.assertTrue(closed, what)
            self.wait_handled(keeper)
        self.assertFalse(keeper.closed)
        self.lan.assert_running()

    def test_thirty_three_clients_the_last_waits_for_the_probe(self):
        clients = [self.web_client() for _ in range(SLOTS)]
        for c in clients:
            c.echo()
        for c in clients:
            c.wait_for(lambda c: c.echoes >= 1, scaled(10.0), "every client placed")

        mark = self.lan.mark()
        newcomer = self.raw_web_socket()
        newcomer.sendall(frame(b"echo_alive"))
        for c in clients:
            c.wait_for(lambda c: c.keep_alives_answered >= 1, scaled(5.0), "the probe answered")
        closed, data = wait_closed(newcomer, 15.0)
        self.assertTrue(closed, "the 33rd connection was not closed")
        self.assertNotIn(b"echo_alive", data, "the 33rd client was served")
        ends = [p for op, p in Frames().feed(data) if op == OP_CLOSE]
        self.assertEqual([struct.unpack(">H", p[:2])[0] for p in ends], [FULL],
                         "the 33rd panel is told that every place is taken")
        self.lan.wait_for_line(f"Client with ip {PEER_IP} not added.", since=mark)
        time.sleep(0.2)
        self.assertFalse(any(c.closed for c in clients))

        # One client stays silent: it makes room for the next newcomer.
        silent = clients[5]
        silent.answer_keep_alive = False
        second = self.web_client(answer_keep_alive=False)
        silent.wait_for(lambda c: c.closed, scaled(15.0), "the silent client closed")
        self.wait_handled(second)
        self.assertFalse(any(c.closed for c in clients if c is not silent))

    def test_a_client_that_never_reads_is_closed_without_holding_up_another(self):
        reader = self.web_client()
        reader_guest = self.guest_of(reader.send_line)
        self.lan.add_peer_address("10.213.0.3")
        stalled = self.connect_socket(source="10.213.0.3", rcvbuf=4096)
        self.assertEqual(handshake(stalled, SERVER_IP)[0], 101)
        stalled_guest = self.guest_of(lambda line: stalled.sendall(frame(line.encode())))

        count = 400
        lan_mark = self.lan.mark()
        texts = flood_two_guests(self.peer, reader, reader_guest, stalled_guest, count)
        self.assertEqual([t.split(" ")[0] for t in texts], [f"r{n}" for n in range(count)])
        self.assertFalse(reader.closed)
        closed, _ = wait_closed(stalled, 10.0)
        self.assertTrue(closed, "the stalled client was not closed")
        self.lan.wait_for_line("does not read. Closing...", since=lan_mark)


class WebServerOffTest(LanTestCase):
    def lan_options(self):
        return {"ini": {"synology/arch": None, "webserver/port": "off"}}

    def test_off_opens_no_listener_and_menus_stay_on_tcp(self):
        self.lan.wait_ready()
        c = MenuClient(SERVER_IP, MENU_PORT, netns=self.lan.peer_ns, source=PEER_IP)
        c.connect(timeout=scaled(10.0))
        self.addCleanup(c.close)
        c.echo()
        c.wait_for(lambda c: c.echoes >= 1, scaled(5.0), "the echo over TCP")
        sock = netns_socket(self.lan.peer_ns, kind=socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        with self.assertRaises(ConnectionRefusedError):
            sock.connect((SERVER_IP, WEB_PORT))


class WebPanelMenuTest(tree.MenuTreeTestCase):
    """With users, sources and a room device: the panel's windows over the
    WebSocket are those a TCP client gets, and a tap on the web reaches a
    TCP client."""

    def web_client(self) -> WebMenuClient:
        self._clients += 1
        ip = f"10.213.0.{20 + self._clients}"
        self.lan.add_peer_address(ip)
        c = WebMenuClient(SERVER_IP, netns=self.lan.peer_ns, source=ip,
                          name=f"web client {self._clients}").connect(scaled(10))
        self.addCleanup(c.close)
        c.refresh()
        self.wait(c, lambda w: len(w(tree.USERS).item_list()) == 2 and
                  len(w(tree.ROOMS).item_list()) == 2 and w(tree.BROWSER).item_list(),
                  "the users, rooms and sources lists", timeout=15)
        return c

    @staticmethod
    def shown(c: MenuClient, window: int) -> list:
        """What a person sees of a window; actions name the guest and differ."""
        return [(i.opcode, i.text, i.icon, i.state, i.get("image"))
                for i in c.items(window)]

    def test_windows_match_a_tcp_client_and_a_tap_reaches_it(self):
        self.wait_resets()
        web = self.web_client()
        tcp = self.client()
        for c in (web, tcp):
            self.wait(c, lambda w: w(tree.VOLUME).publishes, "the volume window")
        for window in (tree.USERS, tree.ROOMS, tree.BROWSER, tree.VOLUME):
            self.assertEqual(self.shown(web, window), self.shown(tcp, window), window)
        self.assertEqual(web.window(tree.BROWSER).path, tcp.window(tree.BROWSER).path)
        self.assertEqual((web.bad_count, web.lf_messages), (0, 0))

        green = "pictures/power_green.png"
        web.tap_icon(self.item(web, tree.ROOMS, "Kitchen"))
        self.wait_item(tcp, tree.ROOMS, "Kitchen", lambda i: i.get("icon") == green,
                       "a green icon")
        self.wait_item(web, tree.ROOMS, "Kitchen", lambda i: i.get("icon") == green,
                       "a green icon")
