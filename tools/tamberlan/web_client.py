"""The web server as a browser meets it, written from the protocols (HTTP/1.1
and RFC 6455 framing), standard library only: plain HTTP requests, and a
menu client over a WebSocket that behaves like the TCP MenuClient (one line
per text message out, one object per text message in)."""

from __future__ import annotations

import base64
import hashlib
import os
import select
import socket
import struct
import time
from typing import Optional

from .menu_client import MenuClient

WEB_PORT = 8080
MENU_PATH = "/menu"
_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def frame(payload: bytes, opcode: int = OP_TEXT, *, fin: bool = True, mask: bool = True,
          rsv: int = 0, length: Optional[int] = None) -> bytes:
    """One frame as a client sends it (masked unless told otherwise); a
    given length lies about the payload's size, for hostile tests."""
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | (opcode & 0x0F)])
    n = len(payload) if length is None else length
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n & 0xFFFFFFFFFFFFFFFF)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class Frames:
    """Splits the server's byte stream into whole messages (opcode, payload),
    joining continuation frames."""

    def __init__(self) -> None:
        self.rest = b""
        self.parts: list[bytes] = []
        self.first_opcode = OP_TEXT

    def feed(self, chunk: bytes) -> list[tuple[int, bytes]]:
        self.rest += chunk
        out: list[tuple[int, bytes]] = []
        while len(self.rest) >= 2:
            b0, b1 = self.rest[0], self.rest[1]
            n, at = b1 & 0x7F, 2
            if n == 126:
                if len(self.rest) < 4:
                    break
                n, at = struct.unpack(">H", self.rest[2:4])[0], 4
            elif n == 127:
                if len(self.rest) < 10:
                    break
                n, at = struct.unpack(">Q", self.rest[2:10])[0], 10
            if b1 & 0x80:
                raise ValueError("the server masked a frame")
            if len(self.rest) < at + n:
                break
            payload, self.rest = self.rest[at:at + n], self.rest[at + n:]
            opcode, fin = b0 & 0x0F, bool(b0 & 0x80)
            if opcode >= OP_CLOSE:
                out.append((opcode, payload))
                continue
            if opcode != OP_CONT:
                self.first_opcode, self.parts = opcode, []
            self.parts.append(payload)
            if fin:
                out.append((self.first_opcode, b"".join(self.parts)))
                self.parts = []
        return out


def handshake(sock: socket.socket, host: str, path: str = MENU_PATH,
              timeout: float = 5.0, origin: str = "") -> tuple[int, bytes]:
    """Sends the upgrade request; returns the status and the bytes that came
    after the response head. Raises when a 101 lacks the right accept key."""
    key = base64.b64encode(os.urandom(16))
    sock.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() +
                 b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n" +
                 (b"Origin: " + origin.encode() + b"\r\n" if origin else b"") + b"\r\n")
    data = b""
    deadline = time.monotonic() + timeout
    while b"\r\n\r\n" not in data:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([sock], [], [], max(0.0, left))
        if not ready:
            raise TimeoutError("no handshake answer")
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the handshake")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    if status == 101:
        fields = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        want = base64.b64encode(hashlib.sha1(key + _GUID).digest()).decode()
        if fields.get("sec-websocket-accept") != want:
            raise ValueError("wrong Sec-WebSocket-Accept")
    return status, rest


class WebMenuClient(MenuClient):
    """MenuClient over a WebSocket: lines leave as text messages without
    their line feed, and each message that arrives is taken as one line.
    Messages that carry a line feed themselves are counted in lf_messages."""

    def __init__(self, host: str, port: int = WEB_PORT, *, path: str = MENU_PATH,
                 **kw) -> None:
        kw.setdefault("name", f"web menu client {host}:{port}")
        super().__init__(host, port, **kw)
        self.path = path
        self.lf_messages = 0
        self.close_code: Optional[int] = None
        self._frames = Frames()
        self._early = b""

    def attach(self, sock: socket.socket) -> None:
        status, self._early = handshake(sock, self.host, self.path)
        if status != 101:
            raise ConnectionError(f"handshake answered {status}")
        super().attach(sock)

    def send_raw(self, data: bytes) -> None:
        self.send_frame(frame(data[:-1] if data.endswith(b"\n") else data))

    def send_frame(self, data: bytes) -> None:
        if self.sock is None:
            raise OSError("not connected")
        with self._send_lock:
            self.sock.sendall(data)

    def _read_loop(self) -> None:
        sock = self.sock
        assert sock is not None
        chunk, self._early = self._early, b""
        while True:
            try:
                messages = self._frames.feed(chunk)
            except ValueError as e:
                self.error = str(e)
                messages = [(OP_CLOSE, b"")]
            for opcode, payload in messages:
                if opcode == OP_CLOSE:
                    if len(payload) >= 2:
                        self.close_code = struct.unpack(">H", payload[:2])[0]
                    self._mark_closed()
                    return
                if opcode == OP_PING:
                    self.send_frame(frame(payload, OP_PONG))
                elif opcode == OP_TEXT:
                    if b"\n" in payload:
                        self.lf_messages += 1
                    self.feed(payload + b"\n")
            chunk = self._receive(sock)
            if not chunk:
                self._mark_closed()
                return


def http_request(sock: socket.socket, target: str, method: str = "GET",
                 timeout: float = 5.0) -> tuple[int, dict[str, str], bytes]:
    """One request with Connection: close on a connected socket; the status,
    the header fields (names in lower case) and the body."""
    sock.sendall(f"{method} {target} HTTP/1.1\r\nHost: tamber\r\nConnection: close\r\n\r\n"
                 .encode("latin-1"))
    data = b""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            break
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0]:
        raise ConnectionError(f"no answer to {method} {target}")
    fields = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    return int(lines[0].split(" ")[1]), fields, body
