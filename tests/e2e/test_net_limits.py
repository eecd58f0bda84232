"""End to end: the server at the limits of its LAN tables.

A burst of requests from outside overflows the transmit ring; the packets
dropped are counted and reported on the LAN once the ring has room again.
Devices beyond the full device table are not tracked, but their rooms are
fetched like any other's, and their packets do not flood the LAN with
warnings.
"""

from __future__ import annotations

import re
import time

from lanpeer import (BROADCAST_ID, CLASS_ROOM, CLASS_USER, OP_DEVICE_ANSWER, OP_SERVICE_ANSWER,
                     OP_SERVICE_REQUEST, OP_SYSLOG, SERVER_ID, LanTestCase, Packet, Peer, TbId,
                     device_answer, scaled, service_request)

RING_REPORT = re.compile(r"transmit ring full, (\d+) packets dropped")


def ready_peer(lan) -> Peer:
    """A peer, returned once the server's threads run (its announcement)."""
    lan.wait_ready()
    peer = lan.peer()
    peer.expect(OP_DEVICE_ANSWER, src=SERVER_ID, timeout=15, what="the server's announcement")
    return peer


class TransmitRingTest(LanTestCase):

    def test_overflow_from_outside_is_reported_with_the_count_dropped(self):
        peer = ready_peer(self.lan)
        user = SERVER_ID.service(CLASS_USER, 0)
        # Every request is answered with a repeated service answer, which
        # leaves in three 3 ms ticks: 1500 of them need far more than the
        # ring's 1023 slots. Sent in small groups so that the server's
        # socket buffer keeps them all.
        requests = 1500
        for _ in range(requests // 50):
            for _ in range(50):
                peer.send(service_request(user), robust=False)
            time.sleep(0.005)

        report = peer.expect(OP_SYSLOG, src=SERVER_ID, timeout=40,
                             predicate=lambda p: RING_REPORT.search(p.body.text) is not None,
                             what="the transmit ring report")
        entry = report.body
        self.assertEqual((entry.level, entry.own, entry.about, entry.origin),
                         ("F", SERVER_ID, SERVER_ID, "tb_network_send"), entry.text)
        dropped = int(RING_REPORT.search(entry.text)[1])
        answers = {(p.nonce, p.seq) for p in peer.history
                   if p.opcode == OP_SERVICE_ANSWER and p.src.same_device(SERVER_ID)}
        self.assertGreater(dropped, 0)
        self.assertLessEqual(len(answers) + dropped, requests + 10,
                             "dropped packets are counted once")

        # The server's own syslog store writes it like every other report.
        deadline = time.monotonic() + scaled(5)
        log = self.lan.syslog_dir / "syslog.log"
        while entry.text not in (log.read_text(errors="replace") if log.exists() else ""):
            if time.monotonic() > deadline:
                self.fail(f"{entry.text!r} not in syslog.log\n" + self.lan.output_tail())
            time.sleep(0.1)
        self.lan.assert_running()


DEVICE_TABLE = 64  # the server's own entry and 63 others
UNKNOWN_DEVICE = "packet received from unknown device"


class DeviceTableTest(LanTestCase):

    def test_devices_beyond_a_full_table_have_their_rooms_fetched(self):
        peer = ready_peer(self.lan)
        # One socket plays 70 devices: 63 fill the table, 7 are left over.
        devices = [TbId.make(bytes([0x02, 0x54, 0x42, 0xD6, 0x00, i])) for i in range(1, 71)]
        rooms = {device.service(CLASS_ROOM, 0): device for device in devices}
        for device in devices:
            answer = device_answer(ip=peer.ip, name=f"amp-{device.mac[-1]}",
                                   services=[device.service(CLASS_ROOM, 0)])
            answer.src = device
            peer.send(answer)

        fetched = set()
        deadline = time.monotonic() + scaled(15)
        while set(rooms) - fetched and time.monotonic() < deadline:
            for p in peer.recv_all(0.5, OP_SERVICE_REQUEST, src=SERVER_ID):
                fetched.add(p.dest)
        missing = sorted(rooms[room].mac[-1] for room in set(rooms) - fetched)
        self.assertEqual(missing, [], "devices whose room was never fetched")

        # A busy device beyond the table: its packets are taken, and warned
        # about once, not once each.
        busy = devices[-1]
        for _ in range(200):
            peer.send(Packet(4, BROADCAST_ID, b"", src=busy))
        warnings = peer.recv_all(2.0, OP_SYSLOG, src=SERVER_ID,
                                 predicate=lambda p: p.body.message == UNKNOWN_DEVICE
                                 and p.body.about == busy)
        self.assertLessEqual(len(warnings), 1, [p.body.text for p in warnings])
        self.lan.assert_running()
