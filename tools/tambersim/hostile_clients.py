"""Hostile clients of the server's TCP listeners: menu clients on port 11224
(overlong lines, bad UTF-8, control bytes, floods, half lines, clients that
never read) and WebSocket clients of the web listener (malformed frames,
oversized messages, unmasked frames, fragments, binary messages, ping floods,
clients that never read). Frames are built here from RFC 6455, byte by byte,
so that every rule can be broken. A handful of connections at a time, each
reopened a while after the server ends it; every kind is counted.
"""

from __future__ import annotations

import collections
import os
import socket
import time
from typing import TYPE_CHECKING, Callable, Optional

from tamberlan import MENU_PORT
from tamberlan.web_client import OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, frame

if TYPE_CHECKING:
    from .sim import Sim

WEB_PORT = 8080

# Menu lines of every kind: words the server knows, actions, junk.
MENU_LINES = [b"", b"echo_alive", b"multi_connection", b"single_connection", b"popup:show",
              b"browse", b"next", b"select", b"menu:browse:#S00000000000:x", b"help:ego",
              b"#FFFFFFFFFFFFFFFF:room:off", b"@zone.1:room:volume:relative:plus",
              b"$nosuch:x", b";;;;", b"\\" * 40, b"%s%n%s%n", b"{\"json\":\"line\"}"]
BAD_UTF8 = [b"\xff\xfe", b"\xc3\x28", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"\xe2\x82"]


class _Conn:
    """One hostile connection: its behaviour, the socket, and whether it reads."""

    def __init__(self, kind: str, sock: socket.socket, reads: bool) -> None:
        self.kind = kind
        self.sock = sock
        self.reads = reads
        self.opened = time.monotonic()
        self.pending = b""   # bytes the socket did not take yet
        self.steps = 0


class HostileClients:
    """Stepped by the hostile traffic every tick; opens at most `limit`
    connections of each listener."""

    MENU_KINDS = ("flood", "overlong", "bad_utf8", "half_lines", "never_reads", "control_bytes")
    WEB_KINDS = ("malformed", "oversized", "unmasked", "fragments", "binary", "ping_flood",
                 "never_reads", "bad_mask", "lines")

    def __init__(self, sim: "Sim", menu_limit: int = 4, web_limit: int = 4,
                 lines_per_second: float = 200.0) -> None:
        self.sim = sim
        self.rng = sim.rng
        self.menu_limit = menu_limit
        self.web_limit = web_limit
        self.lines_per_second = lines_per_second
        self.menu: list[_Conn] = []
        self.web: list[_Conn] = []
        self.retry_at = {"menu": 0.0, "web": 0.0}
        self.counts: collections.Counter = collections.Counter()
        self.credit = 0.0

    # ---- sockets

    def _open(self, port: int) -> Optional[socket.socket]:
        try:
            s = socket.create_connection((self.sim.core.server_ip, port), timeout=0.5)
        except OSError:
            return None
        s.setblocking(False)
        return s

    def _watch(self, conn: _Conn, closer: Callable[[_Conn], None]) -> None:
        def readable() -> None:
            try:
                data = conn.sock.recv(65536)
            except BlockingIOError:
                return
            except OSError:
                data = b""
            if not data:
                closer(conn)
            else:
                self.counts["bytes received"] += len(data)
        self.sim.core.watch(conn.sock, readable)

    def _send(self, conn: _Conn, data: bytes) -> bool:
        """Sends what the socket takes; a client that never reads stays stuck
        behind its own backlog. False once the connection is gone."""
        conn.pending += data
        if len(conn.pending) > 1 << 20:
            conn.pending = conn.pending[-(1 << 20):]
        try:
            n = conn.sock.send(conn.pending)
            conn.pending = conn.pending[n:]
        except BlockingIOError:
            pass
        except OSError:
            return False
        return True

    def _close(self, conns: list[_Conn], conn: _Conn, what: str) -> None:
        if conn in conns:
            conns.remove(conn)
            self.counts[f"{what} closed ({conn.kind})"] += 1
        self.sim.core.unwatch(conn.sock)
        try:
            conn.sock.close()
        except OSError:
            pass

    def close_all(self) -> None:
        for conn in list(self.menu):
            self._close(self.menu, conn, "menu")
        for conn in list(self.web):
            self._close(self.web, conn, "web")

    # ---- menu clients

    def menu_line(self, kind: str) -> bytes:
        rng = self.rng
        if kind == "overlong":
            return b"menu:" + bytes(rng.randrange(0x21, 0x7f) for _ in range(rng.choice([256, 300, 1000, 5000]))) + b"\n"
        if kind == "bad_utf8":
            return rng.choice(MENU_LINES) + rng.choice(BAD_UTF8) * rng.randrange(1, 40) + b"\n"
        if kind == "control_bytes":
            return bytes(rng.randrange(0, 32) for _ in range(rng.randrange(1, 100))) + b"\r\n"
        if kind == "half_lines":
            return rng.choice(MENU_LINES)[:rng.randrange(0, 10)] + rng.randbytes(rng.randrange(0, 30)).replace(b"\n", b"")
        return rng.choice(MENU_LINES) + rng.choice([b"\n", b"\r", b"\r\n"])

    def open_menu(self) -> None:
        kind = self.rng.choice(self.MENU_KINDS)
        s = self._open(MENU_PORT)
        if s is None:
            self.counts["menu refused"] += 1
            return
        conn = _Conn(kind, s, reads=kind != "never_reads")
        if kind == "never_reads":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.menu.append(conn)
        self.counts[f"menu opened ({kind})"] += 1
        if conn.reads:
            self._watch(conn, lambda c: self._close(self.menu, c, "menu"))
        # One client per address replaces the one before, unless it asks
        # for more: most of them do, so that several run side by side.
        if self.rng.random() < 0.9 and not self._send(conn, b"multi_connection\n"):
            self._close(self.menu, conn, "menu")

    def step_menu(self, lines: int) -> None:
        for conn in list(self.menu):
            conn.steps += 1
            if conn.kind == "never_reads":
                # Refreshes make the server write nine windows each; the
                # client reads none of them.
                data = b"\n" * lines
            elif conn.kind == "half_lines":
                data = self.menu_line(conn.kind) if conn.steps % 50 == 0 else b""
            elif conn.kind == "flood":
                data = b"".join(self.menu_line(conn.kind) for _ in range(lines))
            else:
                data = b"".join(self.menu_line(conn.kind) for _ in range(max(1, lines // 4)))
            if data:
                self.counts["menu lines"] += data.count(b"\n") + data.count(b"\r")
                self.counts["menu bytes"] += len(data)
                if not self._send(conn, data):
                    self._close(self.menu, conn, "menu")
            # A connection lives a while, then makes room for another kind.
            if time.monotonic() - conn.opened > 20 and conn in self.menu:
                self._close(self.menu, conn, "menu")

    # ---- WebSocket clients

    def web_frames(self, kind: str) -> bytes:
        rng, f = self.rng, frame
        line = rng.choice(MENU_LINES)
        if kind == "malformed":
            return rng.choice([
                f(line, rsv=rng.randrange(1, 8)),                       # reserved bits
                f(line, opcode=rng.choice([3, 4, 5, 6, 7, 11, 12, 15])),  # unknown opcodes
                f(b"x" * 200, opcode=OP_PING),                          # control frame over 125
                f(line, opcode=OP_PING, fin=False),                     # fragmented control frame
                f(b"", length=1 << 62),                                 # a length from nowhere
                f(line, length=len(line) + 1000)[:20],                  # cut frame
                f(line, opcode=OP_CONT),                                # continuation of nothing
                f(b"\x03\xe8\xff\xfe", opcode=OP_CLOSE),                # close with a bad reason
                f(b"\x00", opcode=OP_CLOSE),                            # close of one byte
                rng.randbytes(rng.randrange(1, 64)),                    # noise
            ])
        if kind == "oversized":
            return f(b"y" * rng.choice([4097, 5000, 70000]))
        if kind == "unmasked":
            return f(line, mask=False)
        if kind == "fragments":
            parts = [line[i:i + 3] for i in range(0, max(1, len(line)), 3)] or [b""]
            out = f(parts[0], fin=len(parts) == 1)
            for i, part in enumerate(parts[1:], 1):
                if rng.random() < 0.3:
                    out += f(b"ping", opcode=OP_PING)               # control frames may interleave
                out += f(part, opcode=OP_CONT, fin=i == len(parts) - 1)
            if rng.random() < 0.3:
                out += f(b"z" * 3000, opcode=OP_CONT, fin=False) * 2   # fragments past the bound
            return out
        if kind == "binary":
            return f(rng.randbytes(rng.randrange(0, 300)), opcode=OP_BINARY)
        if kind == "ping_flood":
            return b"".join(f(rng.randbytes(rng.randrange(0, 126)), opcode=OP_PING) for _ in range(50))
        if kind == "bad_mask":
            # Masked with one key, the key field says another: the text
            # turns into bad UTF-8 and control bytes.
            good = f(line + rng.choice(BAD_UTF8))
            return good[:2] + rng.randbytes(4) + good[6:] if len(good) >= 6 else good
        return f(line + rng.choice([b"", rng.choice(BAD_UTF8)]))     # lines, never_reads

    def open_web(self) -> None:
        kind = self.rng.choice(self.WEB_KINDS)
        s = self._open(WEB_PORT)
        if s is None:
            self.counts["web refused"] += 1
            return
        conn = _Conn(kind, s, reads=kind != "never_reads")
        if kind == "never_reads":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        key = os.urandom(16).hex()[:22].encode() + b"=="
        request = (b"GET /menu HTTP/1.1\r\nHost: " + self.sim.core.server_ip.encode() +
                   b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                   b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        if self.rng.random() < 0.1:
            request = request[:self.rng.randrange(len(request))]     # a handshake that never ends
        self.web.append(conn)
        self.counts[f"web opened ({kind})"] += 1
        if not self._send(conn, request):
            self._close(self.web, conn, "web")
            return
        if conn.reads:
            self._watch(conn, lambda c: self._close(self.web, c, "web"))

    def step_web(self, messages: int) -> None:
        for conn in list(self.web):
            conn.steps += 1
            if conn.steps < 3:
                continue   # the handshake's answer first
            data = b"".join(self.web_frames(conn.kind) for _ in range(messages))
            if conn.steps == 3:
                data = frame(b"multi_connection") + data
            if conn.kind == "never_reads":
                data = b"".join(frame(b"") for _ in range(messages))   # refreshes, never read
            self.counts[f"web frames ({conn.kind})"] += messages
            if not self._send(conn, data):
                self._close(self.web, conn, "web")
                continue
            if time.monotonic() - conn.opened > 20 and conn in self.web:
                self._close(self.web, conn, "web")

    # ---- the tick

    def step(self, tick: float) -> None:
        now = time.monotonic()
        self.credit += self.lines_per_second * tick
        lines = int(self.credit)
        self.credit -= lines
        if len(self.menu) < self.menu_limit and now >= self.retry_at["menu"]:
            self.open_menu()
            self.retry_at["menu"] = now + 0.5
        if len(self.web) < self.web_limit and now >= self.retry_at["web"]:
            self.open_web()
            self.retry_at["web"] = now + 0.5
        if lines:
            self.step_menu(lines)
            self.step_web(max(1, lines // 4))
