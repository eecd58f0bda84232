"""The simulator's LAN endpoint and event loop.

One unicast socket (sends, hears unicast) and one bound to the LAN group;
per-device transmit queues drained at one datagram per 3 ms tick, repeated
packets three times, like a Tamber device; received datagrams decoded,
repeated copies dropped, then offered to the handlers registered for their
opcode. Timers, extra sockets to watch (console clients) and per-tick
hooks (hostile traffic) are added by the parts that need them.
"""

from __future__ import annotations

import collections
import heapq
import random
import select
import socket
import time
from typing import Any, Callable, Optional

from tamberlan import LAN_GROUP, LAN_PORT, DecodeError, Packet, TbId, decode, opcode_name

from .model import Device

TICK = 0.003                 # a device sends at most one datagram per tick

# A handler returns True when it has dealt with the packet for good; the
# handlers after it are then not called.
Handler = Callable[[Packet], Optional[bool]]


def log(*parts: Any) -> None:
    print("tamber_sim:", *parts, flush=True)


class Core:
    def __init__(self, rng: random.Random, ip: str, server_ip: str) -> None:
        self.rng = rng
        self.ip = ip
        self.server_ip = server_ip
        self.drop = 0.0              # fraction of datagrams lost on purpose, both ways
        self.stats: collections.Counter = collections.Counter()
        self.sent_ops: collections.Counter = collections.Counter()
        self.recv_ops: collections.Counter = collections.Counter()
        self.timers: list = []
        self.timer_seq = 0
        self.busy: set[Device] = set()
        self.next_tick = 0.0
        self.dedup: dict[bytes, tuple[int, int]] = {}
        self.unicast: dict[bytes, str] = {}            # device MAC -> its address
        self.own_macs: set[bytes] = set()              # our own devices: never handled
        self.handlers: dict[int, list[Handler]] = collections.defaultdict(list)
        self.readers: dict[socket.socket, Callable[[], None]] = {}
        self.tickers: list[Callable[[], None]] = []
        self.stop_requested = False
        self.phase = "start"
        self.phases: dict[str, float] = {}
        self.t0 = time.monotonic()
        self.open_sockets()

    # ---- sockets

    def open_sockets(self) -> None:
        group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        group.bind((LAN_GROUP, LAN_PORT))
        group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         socket.inet_aton(LAN_GROUP) + socket.inet_aton(self.ip))
        uni = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        uni.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        uni.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        uni.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        uni.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.ip))
        uni.bind((self.ip, LAN_PORT))   # fails unless the address is this namespace's own
        for s in (group, uni):
            s.setblocking(False)
            try:
                s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 8 << 20)
            except OSError:
                pass
        self.group_sock, self.sock = group, uni

    def transmit_to(self, data: bytes, dest_ip: str) -> None:
        try:
            self.sock.sendto(data, (dest_ip, LAN_PORT))
            self.stats["datagrams_sent"] += 1
        except OSError:
            self.stats["send_errors"] += 1

    def transmit_to_port(self, data: bytes, port: int) -> None:
        """One datagram to another port of the server (its console)."""
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.sendto(data, (self.server_ip, port))
        except OSError:
            pass
        finally:
            s.close()

    # ---- registration by the parts

    def on(self, opcode: int, handler: Handler, *, first: bool = False) -> None:
        """Offers received packets of opcode to handler (after those
        registered before it, or before them all with first=True)."""
        if first:
            self.handlers[opcode].insert(0, handler)
        else:
            self.handlers[opcode].append(handler)

    def watch(self, sock: socket.socket, readable: Callable[[], None]) -> None:
        self.readers[sock] = readable

    def unwatch(self, sock: socket.socket) -> None:
        self.readers.pop(sock, None)

    # ---- timers

    def at(self, delay: float, fn: Callable[[], None]) -> None:
        self.timer_seq += 1
        heapq.heappush(self.timers, (time.monotonic() + delay, self.timer_seq, fn))

    def device_timer(self, d: Device, delay: float, fn: Callable[[], None]) -> None:
        """A timer that lapses when the device stops or restarts meanwhile."""
        epoch = d.epoch
        self.at(delay, lambda: fn() if d.epoch == epoch and d.state == "up" else None)

    # ---- sending

    def encode(self, d: Device, p: Packet, robust: bool = True) -> bytes:
        p.src = d.id
        p.nonce = d.nonce
        p.seq = d.next_seq() if robust else 0
        return p.encode()

    def dest_ip(self, dest: TbId) -> str:
        """The device's address when it is known, else the group."""
        return self.unicast.get(dest.mac, LAN_GROUP)

    def queue(self, d: Device, p: Packet, robust: bool = True,
              on_sent: Optional[Callable[[float], None]] = None) -> None:
        """Queues p behind the device's earlier datagrams; on_sent, if
        given, hears the monotonic time its first copy left."""
        if d.state != "up":
            return
        data = self.encode(d, p, robust)
        d.txq.append([data, 3 if robust else 1, self.dest_ip(p.dest), on_sent])
        self.busy.add(d)
        self.sent_ops[opcode_name(p.opcode)] += 1

    def transmit(self) -> None:
        for d in list(self.busy):
            if not d.txq:
                self.busy.discard(d)
                continue
            slot = d.txq[0]
            if self.drop and self.rng.random() < self.drop:
                self.stats["dropped_out"] += 1
            else:
                self.transmit_to(slot[0], slot[2])
            if slot[3] is not None:
                slot[3](time.monotonic())
                slot[3] = None
            slot[1] -= 1
            if slot[1] <= 0:
                d.txq.popleft()
                if not d.txq:
                    self.busy.discard(d)

    # ---- receiving

    def receive(self, sock: socket.socket) -> None:
        for _ in range(512):
            try:
                data, addr = sock.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                self.stats["receive_errors"] += 1
                return
            self.stats["datagrams_received"] += 1
            if self.drop and self.rng.random() < self.drop:
                self.stats["dropped_in"] += 1
                continue
            try:
                p = decode(data, addr)
            except DecodeError:
                self.stats["undecodable"] += 1
                continue
            if p.src.mac in self.own_macs:
                continue  # our own (group loopback is off, but other peers in the namespace may echo)
            if p.seq:
                key = p.src.mac
                if self.dedup.get(key) == (p.nonce, p.seq):
                    continue
                self.dedup[key] = (p.nonce, p.seq)
            self.recv_ops[p.name] += 1
            try:
                for handler in self.handlers.get(p.opcode, ()):
                    if handler(p):
                        break
            except DecodeError:
                self.stats["malformed_payloads"] += 1

    # ---- event loop

    def step(self, max_wait: float) -> None:
        now = time.monotonic()
        wait = max_wait
        if self.busy or self.tickers:
            wait = min(wait, self.next_tick - now)
        if self.timers:
            wait = min(wait, self.timers[0][0] - now)
        socks: list = [self.group_sock, self.sock, *self.readers]
        try:
            ready, _, _ = select.select(socks, [], [], max(0.0, wait))
        except InterruptedError:
            ready = []
        for s in ready:
            if s is self.group_sock or s is self.sock:
                self.receive(s)
            elif s in self.readers:
                self.readers[s]()
        now = time.monotonic()
        while self.timers and self.timers[0][0] <= now:
            _, _, fn = heapq.heappop(self.timers)
            fn()
        if now >= self.next_tick:
            self.transmit()
            for ticker in list(self.tickers):
                ticker()
            self.next_tick = max(self.next_tick + TICK, now)

    def run_for(self, seconds: float) -> None:
        end = time.monotonic() + seconds
        while not self.stop_requested and (left := end - time.monotonic()) > 0:
            self.step(min(left, 0.5))

    def run_until(self, condition: Callable[[], bool], timeout: float) -> bool:
        end = time.monotonic() + timeout
        while not self.stop_requested and time.monotonic() < end:
            if condition():
                return True
            self.step(min(0.2, max(0.0, end - time.monotonic())))
        return condition()

    def set_phase(self, name: str) -> None:
        self.phase = name
        self.phases[name] = round(time.monotonic() - self.t0, 3)
        log(f"phase {name} at {self.phases[name]:.1f} s")
