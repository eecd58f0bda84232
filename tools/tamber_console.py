#!/usr/bin/env python3
"""Text console client: connects to the server's action console (TCP 11244)
and relays lines, stdin to the server and the server to stdout, like nc.

Each input line is sent ended by CR (the console executes a line at CR and
drops LF); the console's CR LF line ends are written as LF. A "keep_alive"
from the console is answered at once, so that a ninth client does not push
this one out. After the end of stdin the output is still relayed for
--linger seconds; the server closing the connection ends it at once.

On the virtual LAN (scripts/vlan.sh) it runs in the peer namespace, given
with --netns tb-TAG-peer (entered by itself; needs root) or started with
`ip netns exec tb-TAG-peer ...`. It refuses to connect from the machine's
own network namespace, except to a loopback address.

    sudo tools/tamber_console.py --netns tb-demo-peer
    printf '1\\n2\\n' | sudo tools/tamber_console.py --netns tb-demo-peer --linger 2

Stdlib only (Python 3.11).
"""

from __future__ import annotations

import argparse
import ipaddress
import os
import select
import socket
import sys
import time
from typing import Optional

from tamberlan import CONSOLE_PORT, SERVER_IP, enter_netns, in_private_netns

KEEP_ALIVE = b"keep_alive"


def parse_args(argv: Optional[list[str]] = None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description="Line client for the server's text console (like nc).")
    ap.add_argument("--netns", help="network namespace to enter first (e.g. tb-demo-peer)")
    ap.add_argument("--host", default=SERVER_IP, help="the server's address (default %(default)s)")
    ap.add_argument("--port", type=int, default=CONSOLE_PORT, help="console port (default %(default)s)")
    ap.add_argument("--timeout", type=float, default=5.0,
                    help="seconds to keep trying to connect while the port is refused (default %(default)s)")
    ap.add_argument("--linger", type=float, default=1.0,
                    help="seconds to keep relaying output after the end of stdin (default %(default)s)")
    return ap.parse_args(argv)


def is_loopback(host: str) -> bool:
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def connect(host: str, port: int, timeout: float) -> socket.socket:
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((host, port), timeout=max(0.1, deadline - time.monotonic()))
        except ConnectionRefusedError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.1)


class Relay:
    """Copies console output to stdout (CR LF as LF) and answers keep_alive."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.line = b""          # the line being received, for keep_alive
        self.held_cr = False     # a CR at the end of the last chunk

    def output(self, chunk: bytes) -> None:
        data = (b"\r" if self.held_cr else b"") + chunk
        self.held_cr = data.endswith(b"\r")
        if self.held_cr:
            data = data[:-1]
        out = data.replace(b"\r\n", b"\n")
        sys.stdout.buffer.write(out)
        sys.stdout.buffer.flush()
        self.line += chunk
        *lines, self.line = self.line.split(b"\n")
        if any(line.rstrip(b"\r") == KEEP_ALIVE for line in lines):
            # Any byte marks a client alive; a lone LF is not a line.
            self.sock.sendall(b"\n")
        self.line = self.line[-64:]


def run(sock: socket.socket, linger: float) -> int:
    relay = Relay(sock)
    stdin = sys.stdin.fileno()
    pending = b""
    stdin_open = True
    stop_at: Optional[float] = None
    while True:
        wait = None
        if stop_at is not None:
            wait = stop_at - time.monotonic()
            if wait <= 0:
                return 0
        ready, _, _ = select.select([sock] + ([stdin] if stdin_open else []), [], [], wait)
        if sock in ready:
            chunk = sock.recv(65536)
            if not chunk:
                print("tamber_console: connection closed by the server", file=sys.stderr)
                return 0
            relay.output(chunk)
        if stdin_open and stdin in ready:
            data = os.read(stdin, 65536)
            if data:
                pending += data
                *lines, pending = pending.split(b"\n")
            else:
                lines = [pending] if pending else []
                pending = b""
                stdin_open = False
                stop_at = time.monotonic() + linger
            for line in lines:
                sock.sendall(line.rstrip(b"\r") + b"\r")


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_args(argv)
    if args.netns:
        try:
            enter_netns(args.netns)
        except OSError as e:
            print(f"tamber_console: cannot enter namespace {args.netns}: {e}", file=sys.stderr)
            return 2
    if not is_loopback(args.host) and not in_private_netns():
        print("tamber_console: refusing to connect from the machine's own network namespace; "
              "use --netns tb-TAG-peer or ip netns exec (or a loopback address)", file=sys.stderr)
        return 2
    try:
        sock = connect(args.host, args.port, args.timeout)
    except OSError as e:
        print(f"tamber_console: cannot connect to {args.host}:{args.port}: {e}", file=sys.stderr)
        return 1
    with sock:
        sock.settimeout(None)
        try:
            return run(sock, args.linger)
        except OSError as e:
            print(f"tamber_console: {e}", file=sys.stderr)
            return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
