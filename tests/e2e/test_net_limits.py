"""End to end: the server at the limits of its LAN tables.

A burst of requests from outside overflows the transmit ring; the packets
dropped are counted and reported on the LAN once the ring has room again.
"""

from __future__ import annotations

import re
import time

from lanpeer import (CLASS_USER, OP_DEVICE_ANSWER, OP_SERVICE_ANSWER, OP_SYSLOG, SERVER_ID,
                     LanTestCase, Peer, scaled, service_request)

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
