#!/usr/bin/env python3
"""Opens the web panel of a server in the virtual LAN to a browser on this
machine. Listens on a loopback address of the machine (127.0.0.1:8080 by
default; only loopback is accepted) and carries each connection, from
inside the peer namespace, to the server's web listener (10.213.0.1:8080).
The browser then opens http://127.0.0.1:8080/. Nothing listens on or sends
to the machine's real network; Ctrl-C ends it.

    sudo tools/tamber_web_forward.py --netns tb-demo-peer
    sudo tools/tamber_web_forward.py --netns tb-demo-peer --listen 127.0.0.1:8090

All browsers behind it are one client address to the server (the peer's),
so a second tab takes the first one's menu slot once the first has sent an
action; the panel says so and offers to connect again.
"""

from __future__ import annotations

import argparse
import ipaddress
import socket
import sys
import threading
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

from tamberlan import enter_netns  # noqa: E402
from tamberlan.forward import pump  # noqa: E402


def parse_address(text: str, default_port: int) -> tuple[str, int]:
    host, _, port = text.rpartition(":") if ":" in text else (text, "", "")
    return host, int(port) if port else default_port


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--netns", required=True, help="the peer namespace (e.g. tb-demo-peer)")
    ap.add_argument("--listen", default="127.0.0.1:8080",
                    help="loopback address and port on this machine (127.0.0.1:8080)")
    ap.add_argument("--server", default="10.213.0.1:8080",
                    help="the server's web listener in the virtual LAN (10.213.0.1:8080)")
    args = ap.parse_args(argv)
    listen = parse_address(args.listen, 8080)
    target = parse_address(args.server, 8080)
    if not ipaddress.ip_address(listen[0]).is_loopback:
        print("tamber_web_forward: --listen must be a loopback address", file=sys.stderr)
        return 2

    # The listener belongs to the machine's namespace, on loopback only;
    # every socket made after entering the peer namespace belongs to that.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(listen)
    except OSError as e:
        print(f"tamber_web_forward: cannot listen on {args.listen}: {e}", file=sys.stderr)
        return 1
    listener.listen(32)
    try:
        enter_netns(args.netns)
    except OSError as e:
        print(f"tamber_web_forward: cannot enter namespace {args.netns}: {e}", file=sys.stderr)
        return 2
    print(f"web panel: open http://{listen[0]}:{listen[1]}/ (to {target[0]}:{target[1]} "
          f"in {args.netns}); Ctrl-C ends", flush=True)
    try:
        while True:
            conn, _ = listener.accept()
            out = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                out.connect(target)
            except OSError as e:
                print(f"tamber_web_forward: {target[0]}:{target[1]}: {e}", file=sys.stderr)
                conn.close()
                out.close()
                continue
            threading.Thread(target=pump, args=(conn, out), daemon=True).start()
    except KeyboardInterrupt:
        return 0
    finally:
        listener.close()


if __name__ == "__main__":
    sys.exit(main())
