"""The menu server as graphical clients meet it: TCP clients in the peer
namespace (or on the server's loopback), the server binary in its own, and
a scripted peer on the LAN that watches the guests' menu requests and plays
the menus whose answers the server forwards. Slots by address, control
lines, line endings, the keep-alive probe when every slot is taken,
discovery, and a client that stops reading while another keeps up."""

import select
import socket
import time

from lanpeer import (BROADCAST_ID, CLASS_SOURCE, OP_ACTION, OP_MENU_REQUEST, OP_SYSLOG, PEER_IP,
                     SERVER_ID, SERVER_IP, LanTestCase, scaled, wait_closed)
from tamberlan.menu_client import (DISCOVER_REQUEST, MenuClient, discover, parse_discover_answer,
                                   parse_line)
from tamberlan.menus import CODE_POPUP, CODE_REFRESH, menu_answer, menu_request

MENU_PORT = 11224
CLASS_GUEST = 5
SLOTS = 32
ECHO = b'{"echo_alive":null}\n'
KEEP_ALIVE = b'{"keep_alive":null}\n'
DISCOVER_ANSWER = b"KESTOR:DISCOVER:ANSWER:" + SERVER_IP.encode()


def guest_id(slot: int):
    return SERVER_ID.service(CLASS_GUEST, slot)


def slot_of(requester) -> int:
    return requester.raw[7]


def text_object(window: int, index: int, text: str) -> bytes:
    return (f'{{"window":"{window}","opcode":"text","item_id":"{index}","text":"{text}"}}\n'
            .encode())


def flood_two_guests(peer, reader, reader_guest, stalled_guest, count: int = 400) -> list[str]:
    """Sends updates of about 1 KB each to both guests' window 7, far more
    than a stalled client's buffers and the server's bound for it, and
    waits until the reader has every one of its own; returns their texts
    in the order they came."""
    pad = "p" * 900
    mark = reader.mark()

    def got(c, n):
        texts = [o["text"] for _, o in c.since(mark, window=7, opcode="text")
                 if o["text"].startswith("r")]
        return len(texts) >= n and texts

    # A batch goes once the reader has the one before: the answers are
    # plain datagrams, and a server slowed by a loaded machine must not find
    # more of them waiting than its socket holds. The stalled client gets
    # as many as the reader.
    batch = 20
    for start in range(0, count, batch):
        if start:
            reader.wait_for(lambda c: got(c, start), scaled(10.0),
                            f"the reader's first {start} updates")
        for n in range(start, min(start + batch, count)):
            peer.send(menu_answer(stalled_guest, 7, text_object(7, n, f"s{n} {pad}")),
                      robust=False)
            peer.send(menu_answer(reader_guest, 7, text_object(7, n, f"r{n} {pad}")),
                      robust=False)
        time.sleep(0.02)
    return reader.wait_for(lambda c: got(c, count), scaled(10.0), "every update at the reader")


class MenuPeerCase(LanTestCase):
    """The server with its menu server alone (no source or user services:
    lighter) and a peer with a source service: the target of the clients'
    probe actions, and the popup service the guests are given. Holds no
    tests; before_start() runs before the server starts."""

    def lan_options(self):
        return {"ini": {"synology/arch": None}, "start": False}

    def before_start(self):
        pass

    def setUp(self):
        super().setUp()
        self.before_start()
        self.lan.start_server()
        self.lan.wait_ready()
        self.peer = self.lan.peer()
        self.peer.announce()
        self.service = self.peer.service_id(CLASS_SOURCE, 0)
        self.probes = 0
        self.clients: list[MenuClient] = []
        self.addCleanup(self._close_clients)

    def _close_clients(self):
        for c in self.clients:
            c.close()

    def guest_of(self, send_line):
        """The guest id of a connection: an action line to the peer's
        service arrives with the guest as its sender. send_line sends one
        line (and, being an action line, lets the slot learn the address)."""
        self.probes += 1
        token = f"probe:{self.probes}"
        send_line(f"#{self.service.text}:{token}")
        p = self.peer.expect(OP_ACTION, predicate=lambda p: p.body.text == token,
                             what=f"the action {token}")
        self.assertEqual(p.dest, self.service)
        return p.body.sender

    @staticmethod
    def wait_handled(client: MenuClient) -> None:
        """Lines are handled in order: once an echo asked for now comes
        back, every earlier line has been handled."""
        before = client.echoes
        client.echo()
        client.wait_for(lambda c: c.echoes > before, scaled(5.0), "the echo")


class MenuServerTest(MenuPeerCase):
    # ---- helpers

    def client(self, source: str = PEER_IP, *, netns=None, host: str = SERVER_IP,
               **kw) -> MenuClient:
        c = MenuClient(host, MENU_PORT, netns=netns or self.lan.peer_ns, source=source, **kw)
        c.connect(timeout=scaled(10.0))
        self.clients.append(c)
        return c

    def raw_client(self, source: str = PEER_IP, rcvbuf: int = 0) -> socket.socket:
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.bind((source, 0))
            s.settimeout(scaled(5.0))
            s.connect((SERVER_IP, MENU_PORT))
            s.settimeout(None)
            return s
        sock = self.lan.in_peer_ns(make)
        self.addCleanup(sock.close)
        return sock

    def requests(self, duration: float, *, code=None, requester=None) -> list:
        """Menu requests of guests seen by the peer within duration: those
        for the peer's own services (the server sends requests for its own
        services to itself)."""
        def match(p):
            b = p.body
            return (b.requester.same_device(SERVER_ID) and b.requester.raw[0] == CLASS_GUEST
                    and (code is None or b.code == code)
                    and (requester is None or b.requester == requester))
        return self.peer.recv_all(scaled(duration), OP_MENU_REQUEST, predicate=match)

    @staticmethod
    def raw_line(sock: socket.socket):
        return lambda text: sock.sendall(text.encode() + b"\n")

    def give_popup(self, client: MenuClient, guest) -> None:
        """Makes the peer's service the guest's popup: a line that starts a
        new screen gives the guest a popup of its own, and the service's
        popup notice then takes it over."""
        client.send_line("x:select")
        self.wait_handled(client)
        self.peer.send(menu_request(BROADCAST_ID, self.service, 6, CODE_POPUP))
        self.peer.expect(OP_MENU_REQUEST, what="the popup refresh",
                         predicate=lambda p: p.body.requester == guest and p.body.window == 6)


    # ---- the tests

    def test_empty_line_refreshes_the_windows_whose_service_is_known(self):
        c = self.client()
        guest = self.guest_of(c.send_line)
        self.give_popup(c, guest)
        self.requests(0.3)
        c.refresh()
        # Of the nine windows only the popup is served by the peer's
        # service; the others go to the server's own services.
        seen = self.requests(1.0, code=CODE_REFRESH)
        self.assertEqual([(p.body.requester, p.dest, p.body.window) for p in seen],
                         [(guest, self.service, 6)])

        # What the service's menu answers reaches the client whole.
        objects = [b'{"window":"6","opcode":"prepare","item_count":"1","url":"","locale":"en"}\n',
                   text_object(6, 0, "peer popup"),
                   b'{"window":"6","opcode":"publish","scroll_id":"-1","popup":"3"}\n']
        self.peer.send(menu_answer(self.service, 6, b"".join(objects)))
        c.wait_for(lambda c: c.find_item(6, text="peer popup"), scaled(5.0), "the popup item")
        self.assertEqual(c.window(6).popup, 3)
        self.assertEqual(c.bad_count, 0, list(c.bad_lines))

    def test_echo_alive_is_answered_exactly(self):
        sock = self.raw_client()
        sock.sendall(b"echo_alive\n")
        data = b""
        deadline = time.monotonic() + scaled(5.0)
        while ECHO not in data.split(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([sock], [], [], 0.2)
            if ready:
                chunk = sock.recv(4096)
                self.assertTrue(chunk, "connection closed")
                data += chunk
            if ECHO in data:
                break
        self.assertIn(ECHO, data)
        # The echo is one whole line of its own.
        self.assertIn(b"\n" + ECHO, b"\n" + data)

    def test_reconnect_from_the_same_address_gets_the_same_slot(self):
        first = self.client()
        guest = self.guest_of(first.send_line)
        other = self.client(self._second_address())
        self.assertNotEqual(self.guest_of(other.send_line), guest)

        mark = self.lan.mark()
        again = self.client()
        first.wait_for(lambda c: c.closed, scaled(5.0), "the old connection closed")
        self.lan.wait_for_line(f"Client with ip {PEER_IP} already connected. Closing...",
                               since=mark)
        self.lan.wait_for_line(f"Client with ip {PEER_IP} found on pos {slot_of(guest)}.",
                               since=mark)
        self.assertEqual(self.guest_of(again.send_line), guest)
        self.assertFalse(other.closed)

    def _second_address(self, n: int = 3) -> str:
        ip = f"10.213.0.{n}"
        self.lan.add_peer_address(ip)
        return ip

    def test_clients_on_loopback_coexist(self):
        a = self.client("127.0.0.1", netns=self.lan.srv_ns, host="127.0.0.1")
        guest_a = self.guest_of(a.send_line)
        b = self.client("127.0.0.1", netns=self.lan.srv_ns, host="127.0.0.1")
        guest_b = self.guest_of(b.send_line)
        self.assertNotEqual(guest_a, guest_b)
        self.assertEqual(self.guest_of(a.send_line), guest_a)
        self.assertFalse(a.closed or b.closed)

    def test_multi_connection_keeps_both_and_single_connection_restores_replacing(self):
        a = self.client()
        a.send_line("multi_connection")
        guest_a = self.guest_of(a.send_line)
        b = self.client()
        guest_b = self.guest_of(b.send_line)
        self.assertNotEqual(guest_a, guest_b)
        self.assertEqual(self.guest_of(a.send_line), guest_a)
        self.assertFalse(a.closed)

        # b's slot holds the address: a third connection replaces b.
        c3 = self.client()
        b.wait_for(lambda c: c.closed, scaled(5.0), "b closed")
        self.assertEqual(self.guest_of(c3.send_line), guest_b)
        self.assertFalse(a.closed)
        # a takes its address back and is the one replaced next.
        a.send_line("single_connection")
        c3.send_line("multi_connection")
        self.wait_handled(a)
        self.wait_handled(c3)
        c4 = self.client()
        a.wait_for(lambda c: c.closed, scaled(5.0), "a closed")
        self.assertEqual(self.guest_of(c4.send_line), guest_a)
        self.assertFalse(c3.closed)

    def test_a_33rd_client_probes_and_only_silent_clients_make_room(self):
        clients = [self.client() for _ in range(SLOTS)]
        for c in clients:
            c.echo()
        for c in clients:
            c.wait_for(lambda c: c.echoes >= 1, scaled(10.0), "every client placed")

        # Everyone answers the probe: the newcomer is closed.
        mark = self.lan.mark()
        newcomer = self.raw_client()
        for c in clients:
            c.wait_for(lambda c: c.keep_alives_answered >= 1, scaled(5.0), "the probe answered")
        closed, data = wait_closed(newcomer, 15.0)
        self.assertTrue(closed, "the 33rd connection was not closed")
        self.assertEqual(data, b"")
        self.lan.wait_for_line(f"Client with ip {PEER_IP} not added.", since=mark)
        time.sleep(0.2)
        self.assertFalse(any(c.closed for c in clients))

        # One client stays silent: it makes room for the next newcomer.
        silent = clients[5]
        silent.answer_keep_alive = False
        second = self.client(answer_keep_alive=False)
        silent.wait_for(lambda c: c.closed, scaled(15.0), "the silent client closed")
        for c in clients:
            if c is not silent:
                self.assertFalse(c.closed)
        second.echo()
        second.wait_for(lambda c: c.echoes >= 1, scaled(5.0), "the newcomer placed")

    def test_an_overlong_line_is_warned_once_and_handled_cut(self):
        c = self.client()
        self.guest_of(c.send_line)
        self.peer.recv_all(0.3)
        target = f"#{self.service.text}:"
        line = target + "x" * (300 - len(target))
        c.send_line(line)
        action = self.peer.expect(OP_ACTION, predicate=lambda p: p.body.text.startswith("xx"),
                                  what="the action of the line")
        self.assertEqual(action.body.text, line[len(target):255])
        warnings = self.peer.recv_all(
            1.0, OP_SYSLOG, predicate=lambda p: "action buffer overflow" in p.body.text)
        self.assertEqual(len(warnings), 1)

    def test_crlf_is_a_line_and_then_a_refresh(self):
        c = self.client()
        guest = self.guest_of(c.send_line)
        self.give_popup(c, guest)
        self.peer.recv_all(0.3)
        c.send_raw(f"#{self.service.text}:crlf\r\n".encode())
        first = self.peer.expect(
            predicate=lambda p: (p.opcode == OP_ACTION and p.body.text == "crlf")
            or (p.opcode == OP_MENU_REQUEST and p.body.code == CODE_REFRESH),
            what="the action or the refresh")
        self.assertEqual(first.opcode, OP_ACTION, "the refresh came before the line")
        refresh = self.requests(1.0, code=CODE_REFRESH)
        self.assertEqual([(p.body.requester, p.body.window) for p in refresh], [(guest, 6)])

    def test_discovery_answers_exact_requests_later_with_more_clients(self):
        def udp():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((PEER_IP, 0))
            return s
        sock = self.lan.in_peer_ns(udp)
        self.addCleanup(sock.close)

        def answers(s, duration):
            got = []
            deadline = time.monotonic() + scaled(duration)
            while (left := deadline - time.monotonic()) > 0:
                ready, _, _ = select.select([s], [], [], left)
                if ready:
                    got.append(s.recv(2048))
            return got

        # Anything but the exact request text goes unanswered.
        for wrong in (DISCOVER_REQUEST + b"\n", DISCOVER_REQUEST[:-1], DISCOVER_REQUEST + b"\0",
                      b"kestor:discover:request", DISCOVER_REQUEST * 2):
            sock.sendto(wrong, (SERVER_IP, MENU_PORT))
        self.assertEqual(answers(sock, 1.0), [])

        # No client: answered at once, with the server's address.
        sock.sendto(DISCOVER_REQUEST, (SERVER_IP, MENU_PORT))
        self.assertEqual(answers(sock, 1.0), [DISCOVER_ANSWER])
        self.assertEqual(self.lan.in_peer_ns(lambda: discover(scaled(2.0), bind_addr=PEER_IP)),
                         SERVER_IP)

        # Three clients: the answer waits, so an echo asked for after the
        # request comes back first; a second request restarts the wait and
        # takes the answer.
        clients = [self.client() for _ in range(3)]
        for c in clients:
            c.echo()
            c.wait_for(lambda c: c.echoes >= 1, scaled(5.0), "placed")
        late = self.lan.in_peer_ns(udp)
        self.addCleanup(late.close)
        sock.sendto(DISCOVER_REQUEST, (SERVER_IP, MENU_PORT))
        late.sendto(DISCOVER_REQUEST, (SERVER_IP, MENU_PORT))
        order = []
        clients[0].on_object = lambda c, obj: order.append("echo") if "echo_alive" in obj else None
        clients[0].echo()
        ready, _, _ = select.select([late], [], [], scaled(5.0))
        order.append("answer")
        self.assertTrue(ready, "no answer")
        self.assertEqual(order, ["echo", "answer"])
        got = [late.recv(2048)] + answers(late, 0.5)
        self.assertEqual(got, [DISCOVER_ANSWER])
        self.assertEqual(answers(sock, 0.5), [], "the first requester was answered too")
        self.assertEqual(parse_discover_answer(got[0]), SERVER_IP)

    def test_a_client_that_stops_reading_does_not_hold_up_another(self):
        reader = self.client()
        reader_guest = self.guest_of(reader.send_line)
        stalled = self.raw_client(self._second_address(), rcvbuf=4096)
        stalled_guest = self.guest_of(self.raw_line(stalled))
        self.assertNotEqual(stalled_guest, reader_guest)

        count = 400
        lan_mark = self.lan.mark()
        texts = flood_two_guests(self.peer, reader, reader_guest, stalled_guest, count)
        self.assertEqual([t.split(" ")[0] for t in texts], [f"r{n}" for n in range(count)])
        self.assertEqual(reader.bad_count, 0, list(reader.bad_lines)[:3])
        self.assertFalse(reader.closed)

        # Now the stalled client reads what reached it: every whole line is
        # one object, in order, with nothing left out; only the last piece
        # may be cut, where the server let the client go.
        closed, data = wait_closed(stalled, 10.0)
        numbers = []
        for raw in data.split(b"\n")[:-1]:
            try:
                obj = parse_line(raw)
            except ValueError:
                self.fail(f"not one whole object: {raw[:80]!r}...{raw[-80:]!r}")
            if obj.get("opcode") == "text" and obj["text"].startswith("s"):
                numbers.append(int(obj["text"].split(" ")[0][1:]))
        self.assertTrue(numbers, "nothing reached the stalled client")
        self.assertEqual(numbers, list(range(len(numbers))))
        self.assertTrue(closed, "the stalled client was not closed")
        self.lan.wait_for_line("does not read. Closing...", since=lan_mark)

    def test_popup_notice_reaches_only_guests_with_a_popup(self):
        a = self.client()
        b = self.client(self._second_address())
        guest_a = self.guest_of(a.send_line)
        self.guest_of(b.send_line)
        # A line that starts a new screen gives a's guest a popup of its own.
        a.send_line("x:select")
        self.wait_handled(a)
        self.requests(0.3)
        self.peer.send(menu_request(BROADCAST_ID, self.service, 6, CODE_POPUP))
        seen = self.requests(1.0, code=CODE_REFRESH)
        self.assertEqual([(p.body.requester, p.dest, p.body.window) for p in seen],
                         [(guest_a, self.service, 6)])

        dialog = b'{"window":"6","opcode":"publish","scroll_id":"-1","popup":"2"}\n'
        self.peer.send(menu_answer(self.service, 6, dialog))
        a.wait_for(lambda c: c.window(6).popup == 2, scaled(5.0), "the dialog")
        # The marker detached the guest: the service's next answer stays away.
        mark = a.mark()
        self.peer.send(menu_answer(self.service, 6, text_object(6, 0, "after")))
        time.sleep(0.3)
        self.wait_handled(a)
        self.assertEqual(a.since(mark, window=6), [])
        self.assertEqual(b.since(0, window=6), [])

    def test_an_answer_is_forwarded_up_to_its_received_size(self):
        c = self.client()
        guest = self.guest_of(c.send_line)
        text = text_object(1, 0, "cut")[:-1]  # no line feed, and below no NUL either
        self.peer.send(menu_answer(guest, 1, text, terminate=False))
        c.wait_for(lambda c: [o for _, o in c.since(0, window=1) if o.get("text") == "cut"],
                   scaled(5.0), "the item")
        self.assertEqual(c.bad_count, 0, list(c.bad_lines))
