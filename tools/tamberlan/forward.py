"""Carrying a TCP connection across: the bytes of each socket go to the
other until either side ends, then both are shut down and closed. The
web panel's forwarders (tools/tamber_web_forward.py, the browser tests')
run one per connection in a thread."""

from __future__ import annotations

import select
import socket


def pump(a: socket.socket, b: socket.socket) -> None:
    peers = {a: b, b: a}
    try:
        while True:
            ready, _, _ = select.select([a, b], [], [])
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                peers[s].sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
