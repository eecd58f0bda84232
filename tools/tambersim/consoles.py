"""Clients of the server's text console (TCP 11244): with the status feed
on, they read everything the console prints, answer keep_alive, and take
the device and service lists apart for the checks.
"""

from __future__ import annotations

import socket
import time
from typing import Optional

from tamberlan import CONSOLE_PORT

from .core import Core, log


class Console:
    DEVICE_HEADER = f"{'':4}{'id':16}{'ip address':18}{'name':26}{'version':16}".rstrip()
    SERVICE_HEADER = f"{'':4}{'id':16}{'alias':18}{'name':26}{'type':14}".rstrip()

    def __init__(self, core: Core, index: int, sock: socket.socket, feed: bool) -> None:
        self.core = core
        self.index = index
        self.sock = sock
        self.buffer = b""
        self.lines = 0
        self.bytes = 0
        self.keep_alive = 0
        self.closed = False
        self.listing: Optional[str] = None       # "devices" or "services"
        self.list_phase = ""
        self.rows: list[str] = []
        self.list_done: dict[str, list[str]] = {}
        core.watch(sock, self.readable)
        if feed:
            self.send(b"8\r")

    def send(self, data: bytes) -> None:
        if self.closed:
            return
        try:
            self.sock.sendall(data)
        except OSError:
            self.close()

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            self.core.stats["console_disconnects"] += 1
            self.core.unwatch(self.sock)
            try:
                self.sock.close()
            except OSError:
                pass

    def start_list(self, kind: str) -> None:
        self.listing = kind
        self.list_phase = "header"
        self.rows = []
        self.list_done.pop(kind, None)
        self.send(b"1\r" if kind == "devices" else b"2\r")

    def readable(self) -> None:
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.close()
            return
        self.bytes += len(chunk)
        self.buffer += chunk
        while b"\n" in self.buffer:
            raw, self.buffer = self.buffer.split(b"\n", 1)
            self.on_line(raw.rstrip(b"\r").decode("utf-8", "replace"))

    def on_line(self, line: str) -> None:
        self.lines += 1
        if line == "keep_alive":
            # Any byte marks the client alive; a lone LF is not a line.
            self.keep_alive += 1
            self.send(b"\n")
            return
        if self.listing is None:
            return
        header = self.DEVICE_HEADER if self.listing == "devices" else self.SERVICE_HEADER
        if self.list_phase == "header":
            if line.rstrip() == header:
                self.list_phase = "dashes"
        elif self.list_phase == "dashes":
            if line.startswith("-" * 10):
                self.list_phase = "rows"
        elif self.list_phase == "rows":
            if line == "":
                self.list_done[self.listing] = self.rows
                self.listing = None
            elif len(line) > 5 and line[:4].strip().isdigit() and line[4] == "#":
                self.rows.append(line)


class Consoles:
    def __init__(self, core: Core) -> None:
        self.core = core
        self.clients: list[Console] = []

    def connect(self, index: int, feed: bool) -> Optional[Console]:
        """A new client; retries for 15 s while the LAN keeps running."""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                sock = socket.create_connection((self.core.server_ip, CONSOLE_PORT), timeout=2)
                sock.setblocking(False)
                c = Console(self.core, index, sock, feed)
                self.clients.append(c)
                return c
            except OSError:
                self.core.run_for(0.2)
        log(f"console {index}: cannot connect to {self.core.server_ip}:{CONSOLE_PORT}")
        self.core.stats["console_connect_failures"] += 1
        return None

    def first_open(self) -> Optional[Console]:
        return next((c for c in self.clients if not c.closed), None)

    def summary(self) -> dict:
        clients = self.clients
        return {"clients": len(clients), "open": sum(1 for c in clients if not c.closed),
                "lines": sum(c.lines for c in clients), "bytes": sum(c.bytes for c in clients),
                "keep_alive": sum(c.keep_alive for c in clients),
                "disconnects": self.core.stats["console_disconnects"]}
