#!/usr/bin/env python3
"""A stand-in for the server's own web listener, for working on the web
panel and for its browser tests: serves the files of web/ over HTTP and
turns each WebSocket on /menu into one TCP connection to the menu server
(port 11224), one action line per text message out, one JSON object per
text message in.

It runs inside a namespace of the virtual LAN, like every peer:

    tools/web_bridge.py --netns tb-demo-peer --server 10.213.0.1 --port 8080

Each TCP connection first sends "multi_connection", so that several
browsers behind the one bridge address keep their own menu slots.
Stdlib only (Python 3.11).
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import hashlib
import mimetypes
import os
import signal
import struct
import sys
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tamberlan.menu_client import check_reachable  # noqa: E402
from tamberlan.vlan import enter_netns  # noqa: E402

WEB = Path(__file__).resolve().parent.parent / "web"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MENU_PORT = 11224
# A browser message is one action line; the server takes 255 characters.
MESSAGE_MAX = 4096
HEAD_MAX = 16384
TYPES = {".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css",
         ".html": "text/html; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml",
         ".json": "application/json"}


class Bridge:
    def __init__(self, root: Path, server: str, menu_port: int, multi: bool) -> None:
        self.root = root.resolve()
        self.server, self.menu_port, self.multi = server, menu_port, multi

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        if len(head) > HEAD_MAX:
            writer.close()
            return
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            writer.close()
            return
        method, target, _ = parts
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        path = target.split("?", 1)[0]
        try:
            if path == "/menu" and headers.get("upgrade", "").lower() == "websocket":
                await self.websocket(reader, writer, headers)
            elif method in ("GET", "HEAD"):
                await self.file(writer, path, method == "HEAD")
            else:
                await self.status(writer, 405, "Method Not Allowed")
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    async def status(self, writer: asyncio.StreamWriter, code: int, text: str) -> None:
        body = f"{code} {text}\n".encode()
        writer.write(f"HTTP/1.1 {code} {text}\r\nContent-Type: text/plain\r\n"
                     f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
        await writer.drain()

    async def file(self, writer: asyncio.StreamWriter, path: str, head_only: bool) -> None:
        rel = path.lstrip("/") or "index.html"
        if rel.endswith("/"):
            rel += "index.html"
        target = (self.root / rel).resolve()
        if self.root not in target.parents or not target.is_file():
            await self.status(writer, 404, "Not Found")
            return
        body = target.read_bytes()
        kind = TYPES.get(target.suffix) or mimetypes.guess_type(target.name)[0] or "application/octet-stream"
        writer.write(f"HTTP/1.1 200 OK\r\nContent-Type: {kind}\r\nContent-Length: {len(body)}\r\n"
                     "Cache-Control: no-cache\r\nConnection: close\r\n\r\n".encode())
        if not head_only:
            writer.write(body)
        await writer.drain()

    async def websocket(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                        headers: dict[str, str]) -> None:
        key = headers.get("sec-websocket-key", "")
        if not key:
            await self.status(writer, 400, "Bad Request")
            return
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        try:
            menu_r, menu_w = await asyncio.open_connection(self.server, self.menu_port)
        except OSError:
            await self.status(writer, 502, "Bad Gateway")
            return
        writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        await writer.drain()
        if self.multi:
            menu_w.write(b"multi_connection\n")
        tasks = [asyncio.create_task(self.to_menu(reader, writer, menu_w)),
                 asyncio.create_task(self.to_browser(menu_r, writer))]
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for t in tasks:
            t.cancel()
        menu_w.close()

    async def to_menu(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                      menu_w: asyncio.StreamWriter) -> None:
        message = b""
        while True:
            b0, b1 = await reader.readexactly(2)
            fin, opcode, masked, n = b0 & 0x80, b0 & 0x0F, b1 & 0x80, b1 & 0x7F
            if n == 126:
                (n,) = struct.unpack("!H", await reader.readexactly(2))
            elif n == 127:
                (n,) = struct.unpack("!Q", await reader.readexactly(8))
            if not masked or n > MESSAGE_MAX:
                return
            mask = await reader.readexactly(4)
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(await reader.readexactly(n)))
            if opcode == 8:
                writer.write(b"\x88\x00")
                return
            if opcode == 9:
                writer.write(frame(0xA, data))
                continue
            if opcode in (0, 1):
                message += data
                if len(message) > MESSAGE_MAX:
                    return
                if fin:
                    line = message.replace(b"\r", b"").replace(b"\n", b"")
                    menu_w.write(line + b"\n")
                    await menu_w.drain()
                    message = b""

    async def to_browser(self, menu_r: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        while True:
            line = await menu_r.readline()
            if not line:
                return
            text = line.rstrip(b"\r\n")
            if text:
                writer.write(frame(1, text))
                await writer.drain()


def frame(opcode: int, data: bytes) -> bytes:
    n = len(data)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + data


async def serve(args: argparse.Namespace) -> None:
    bridge = Bridge(args.root, args.server, args.menu_port, not args.single)
    server = await asyncio.start_server(bridge.handle, args.listen, args.port, limit=HEAD_MAX * 2)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    print(f"web bridge on http://{args.listen}:{args.port}/ -> {args.server}:{args.menu_port}", flush=True)
    async with server:
        await stop.wait()


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="The web panel's files and a WebSocket to the menu server.")
    ap.add_argument("--netns", help="network namespace to enter (e.g. tb-TAG-peer)")
    ap.add_argument("--server", default="127.0.0.1", help="menu server address")
    ap.add_argument("--menu-port", type=int, default=MENU_PORT)
    ap.add_argument("--listen", default="127.0.0.1", help="own HTTP address (default %(default)s)")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--root", type=Path, default=WEB)
    ap.add_argument("--single", action="store_true", help="do not send multi_connection")
    args = ap.parse_args(argv)
    if args.netns:
        enter_netns(args.netns)
    check_reachable(args.server)
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
