"""End to end: the server at the limits of its LAN tables.

A burst of requests from outside overflows the transmit ring; the packets
dropped are counted and reported on the LAN once the ring has room again.
Devices beyond the full device table are not tracked, but their rooms are
fetched like any other's, and their packets do not flood the LAN with
warnings. Boot packets, which go to the address a request names, go only
to devices of the server's own subnet.
"""

from __future__ import annotations

import re
import time

from lanpeer import (BROADCAST_ID, CLASS_ROOM, CLASS_USER, LAN_PORT, OP_BOOT_ANSWER,
                     OP_BOOT_COMMAND, OP_DEVICE_ANSWER, OP_SERVICE_ANSWER, OP_SERVICE_REQUEST,
                     OP_SYSLOG, SERVER_ID, DecodeError, LanTestCase, Packet, Peer, TbId,
                     boot_request, decode, device_answer, make_image, recv_datagram, scaled,
                     service_request)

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


ROOM_TYPE = 0x21
SUBNET_BROADCAST = "10.213.0.255"


class BootAddressTest(LanTestCase):
    def lan_options(self):
        return {"firmware": make_image(bytes([ROOM_TYPE, 2, 4, 9]))}

    def test_requests_naming_the_subnets_broadcast_address_are_not_answered(self):
        peer = ready_peer(self.lan)
        # Hears what is sent to the subnet's broadcast address.
        listener = self.lan.peer_udp(LAN_PORT)
        listener.settimeout(0.1)

        # A forged request and a forged outdated device, both naming the
        # broadcast address as theirs.
        peer.send(boot_request(0, 1024, ROOM_TYPE, ip=SUBNET_BROADCAST), robust=False)
        peer.send(device_answer(ip=SUBNET_BROADCAST, version=bytes([ROOM_TYPE, 2, 4, 8])))
        # The real device is still answered, at its own address.
        peer.send(boot_request(1024, 1024, ROOM_TYPE, ip=peer.ip), robust=False)
        answer = peer.expect(OP_BOOT_ANSWER, src=SERVER_ID, timeout=3, what="the real device's block")
        self.assertEqual(answer.via, "unicast")
        self.assertEqual(answer.body.offset, 1024)

        boot_packets = []
        deadline = time.monotonic() + scaled(1.5)
        while time.monotonic() < deadline:
            try:
                data, addr, _ = recv_datagram(listener)
            except (BlockingIOError, TimeoutError):
                continue
            try:
                p = decode(data, addr, strict=False)
            except DecodeError:
                continue
            if p.opcode in (OP_BOOT_COMMAND, OP_BOOT_ANSWER):
                boot_packets.append(p.summary())
        self.assertEqual(boot_packets, [], "boot packets sent to the broadcast address")
        self.lan.assert_running()
