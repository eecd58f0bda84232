#!/usr/bin/env python3
"""Menu client for people: finds the server by discovery (or takes --host),
connects to its menu port (TCP 11224), asks for every window and shows the
nine windows as they arrive, one compact text block per menu, numbered so
that an item can be tapped by number.

Commands (one per line on stdin):
    W.N [TEXT]   tap item N of window W: its action, completed with TEXT
                 when given (a slider's "set:20", a dialog's entry)
    i W.N        tap the item's icon action
    p W.N        tap the item's popup action (rename dialog and the like)
    d TEXT       answer the open dialog (window 6) with TEXT
    g W FIRST    page: the list of window W from item FIRST on
    r            refresh: every window is sent again
    s LINE       send LINE as it is (an action, "echo_alive", ...)
    w [W]        show window W again (all windows without W)
    q            quit (so does the end of stdin)

--json prints each published window as one JSON line instead, sends the
--send lines in order, and stops after --duration seconds: for scripts.
Exit status: 0, 1 when no server was found or the connection failed, 2 for
a namespace or address refused, 3 when a line from the server was not one
whole JSON object (--json only; the lines go to stderr).

On the virtual LAN (scripts/vlan.sh, scripts/run-demo.sh) it runs in the
peer namespace, entered with --netns tb-TAG-peer (needs root). It refuses
to discover or connect from the machine's own network namespace, except
to a loopback address.

    sudo tools/tamber_menu_client.py --netns tb-demo-peer
    sudo tools/tamber_menu_client.py --netns tb-demo-peer --json --duration 3

Stdlib only (Python 3.11).
"""

from __future__ import annotations

import argparse
import errno
import fcntl
import json
import os
import select
import socket
import struct
import sys
import time
from typing import Optional, TextIO

from tamberlan import enter_netns
from tamberlan.menu_client import (DISCOVERY_PORT, MENU_PORT, MenuClient, MenuItem, UnsafeAddress,
                                   Window, check_reachable, discover)

WINDOW_NAMES = ["users", "rooms", "room", "playing", "browser", "room 2", "popup", "volume",
                "user"]
POPUP_NAMES = {0: "", 2: "dialog", 3: "message"}
DIALOG_KINDS = ("edit", "password", "login")
BAR = 20
# A window is shown once its menu has been quiet this long after a publish:
# a long list arrives in many rounds.
QUIET = 0.15


def parse_args(argv: Optional[list[str]] = None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description="Menu client: shows the server's nine menu windows "
                                 "and taps their items.")
    ap.add_argument("--netns", help="network namespace to enter first (e.g. tb-demo-peer)")
    ap.add_argument("--host", help="the server's address (default: found by discovery)")
    ap.add_argument("--port", type=int, default=MENU_PORT, help="menu port (default %(default)s)")
    ap.add_argument("--discover-to", default="255.255.255.255",
                    help="where the discovery request goes (default %(default)s)")
    ap.add_argument("--discover-port", type=int, default=DISCOVERY_PORT, help=argparse.SUPPRESS)
    ap.add_argument("--bind", help="own address the discovery request leaves from "
                    "(default: the first address of an interface other than lo)")
    ap.add_argument("--timeout", type=float, default=5.0,
                    help="seconds to wait for a discovery answer and for the connection "
                         "(default %(default)s)")
    ap.add_argument("--windows", default="0-8",
                    help="windows to show, e.g. 0,1,4 or 2-5 (default %(default)s)")
    ap.add_argument("--no-refresh", action="store_true",
                    help="do not ask for every window after connecting")
    ap.add_argument("--json", action="store_true",
                    help="print each published window as one JSON line; no commands")
    ap.add_argument("--send", action="append", default=[], metavar="LINE",
                    help="line to send after connecting (repeatable, in order)")
    ap.add_argument("--gap", type=float, default=0.3,
                    help="seconds between the --send lines (default %(default)s)")
    ap.add_argument("--duration", type=float,
                    help="seconds to run (default: 3 with --json, else until q or end of stdin)")
    args = ap.parse_args(argv)
    try:
        args.windows = parse_windows(args.windows)
    except ValueError as e:
        ap.error(f"--windows: {e}")
    if args.json and args.duration is None:
        args.duration = 3.0
    return args


def parse_windows(text: str) -> set[int]:
    out: set[int] = set()
    for part in filter(None, text.split(",")):
        lo, _, hi = part.partition("-")
        first, last = int(lo), int(hi or lo)
        if not 0 <= first <= last <= 8:
            raise ValueError(f"{part} is not within 0-8")
        out.update(range(first, last + 1))
    return out


def local_ipv4() -> Optional[str]:
    """The first IPv4 address of an interface other than lo."""
    siocgifaddr = 0x8915
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            if name == "lo":
                continue
            try:
                raw = fcntl.ioctl(s.fileno(), siocgifaddr, struct.pack("256s", name.encode()[:15]))
            except OSError:
                continue
            return socket.inet_ntoa(raw[20:24])
    return None


# --------------------------------------------------------------------------
# Rendering


def basename(path: str) -> str:
    return path.rsplit("/", 1)[-1]


def slider_bar(pos: int, lo: int, hi: int) -> str:
    filled = 0 if hi <= lo else round(BAR * (min(max(pos, lo), hi) - lo) / (hi - lo))
    return "[" + "#" * filled + "-" * (BAR - filled) + "]"


def render_item(item: MenuItem) -> str:
    """One item as one line of text (without its number)."""
    f = item.get
    op = item.opcode
    if op == "action":
        parts = [("* " if item.state else "") + item.text]
        if f("info"):
            parts.append(f"- {f('info')}")
        if f("icon"):
            parts.append(f"[{basename(f('icon'))}]")
        taps = "".join(k for k, member in (("t", "action"), ("i", "icon_action"),
                                           ("p", "popup_action")) if f(member))
        return " ".join(parts) + (f"  ({taps})" if taps else "")
    if op == "slider":
        pos, lo, hi = item.number("pos"), item.number("min"), item.number("max")
        return f"{item.text} {slider_bar(pos, lo, hi)} {pos} ({lo}..{hi}){' ' + f('unit') if f('unit') else ''}"
    if op == "rocker":
        return f"{item.text} [- +]"
    if op == "button":
        return f"[ {item.text} ]"
    if op == "edit":
        return f"{item.text!r}  (d TEXT)"
    if op == "password":
        return f"{f('caption')}: ****  (d TEXT)"
    if op == "login":
        return f"{f('caption')}: user {f('username')!r}  (d TEXT)"
    if op == "check":
        return f"[{'x' if f('checked') not in ('', '0') else ' '}] {f('caption')}"
    if op == "choice":
        return f"{f('text')} (selected {f('selected')})"
    if op == "event":
        return f"{f('mode')} {f('time')} {f('days')} volume {f('volume')}"
    if op == "link":
        return f"{item.text} <{f('url')}>"
    if op == "spacer":
        return "--"
    return item.text


def render_player(item: MenuItem) -> str:
    f = item.get
    lines = " | ".join(x for x in (f("line_1"), f("line_2"), f("line_3")) if x)
    state = "paused" if f("pause") == "yes" else "playing"
    return (f"player: {lines or '(nothing)'}  [{state}, repeat {f('repeat')}, shuffle "
            f"{f('shuffle')}, icons {f('icons')}]")


def render_window(w: Window) -> str:
    head = [f"== {w.number} {WINDOW_NAMES[w.number]}: {w.item_count} item"
            + ("" if w.item_count == 1 else "s")]
    if w.path:
        head.append(f"path {w.path!r}")
    if w.popup:
        head.append(POPUP_NAMES.get(w.popup, f"popup {w.popup}"))
    if w.busy:
        head.append("busy")
    lines = ["  ".join(head)]
    if w.artwork:
        lines.append(f"   artwork {w.artwork}")
    if w.player:
        lines.append("   " + render_player(w.player))
    items = w.item_list()
    for item in items:
        lines.append(f"  {w.number}.{item.index:<3} {item.opcode:8} {render_item(item)}")
    missing = w.missing()
    if missing:
        lines.append(f"   ({len(missing)} of the first page not received yet)")
    if w.item_count > 100 and len(items) < w.item_count:
        lines.append(f"   (more: g {w.number} {max(items[-1].index + 1 if items else 0, 100)})")
    return "\n".join(lines)


# --------------------------------------------------------------------------
# Modes


def connect(args: argparse.Namespace) -> MenuClient:
    host = args.host
    if host is None:
        bind = args.bind or local_ipv4() or "0.0.0.0"
        host = discover(args.timeout, bind_addr=bind, target=args.discover_to,
                        port=args.discover_port)
        if host is None:
            raise LookupError(f"no discovery answer within {args.timeout:.1f} s "
                              f"(asked {args.discover_to} from {bind})")
        print(f"tamber_menu_client: server at {host}", file=sys.stderr)
    return MenuClient(host, args.port, name="tamber_menu_client").connect(args.timeout)


def send_scripted(client: MenuClient, args: argparse.Namespace) -> None:
    if not args.no_refresh:
        client.refresh()
    for i, line in enumerate(args.send):
        if i or not args.no_refresh:
            time.sleep(args.gap)
        client.send_line(line)


def run_json(client: MenuClient, args: argparse.Namespace, out: TextIO) -> int:
    mark = client.mark()
    send_scripted(client, args)
    deadline = time.monotonic() + args.duration
    while True:
        left = deadline - time.monotonic()
        if left > 0 and not client.closed:
            client.wait_new(mark, min(left, 0.2))
        closed = client.closed
        snaps, mark = client.published_since(mark)
        for w in snaps:
            if w.number in args.windows:
                out.write(json.dumps(w.as_dict(), ensure_ascii=False) + "\n")
        out.flush()
        if closed or left <= 0:
            break
    for raw in client.bad_lines:
        print(f"tamber_menu_client: not one JSON object: {raw[:200]!r}", file=sys.stderr)
    if client.closed:
        print("tamber_menu_client: connection closed by the server", file=sys.stderr)
    return 3 if client.bad_count else 0


HELP = __doc__.split("Commands (one per line on stdin):\n", 1)[1].split("\n\n", 1)[0]


def parse_ref(text: str) -> tuple[int, int]:
    w, _, n = text.partition(".")
    return int(w), int(n)


def find(client: MenuClient, ref: str) -> MenuItem:
    w, n = parse_ref(ref)
    item = client.window(w, live=True).items.get(n)
    if item is None:
        raise LookupError(f"no item {ref}")
    return item


def command(client: MenuClient, line: str, out: TextIO) -> bool:
    """Carries out one command line; False to stop."""
    word, _, rest = line.strip().partition(" ")
    rest = rest.strip()
    try:
        if not word:
            return True
        if word in ("q", "quit"):
            return False
        if word in ("?", "h", "help"):
            out.write(HELP + "\n")
        elif word == "r":
            client.refresh()
        elif word == "s":
            client.send_line(rest)
        elif word == "g":
            w, first = rest.split()
            client.page(int(w), int(first))
        elif word == "w":
            for n in ([int(rest)] if rest else range(9)):
                out.write(render_window(client.window(n, live=True)) + "\n")
        elif word == "i":
            out.write("> " + client.tap_icon(find(client, rest)) + "\n")
        elif word == "p":
            out.write("> " + client.tap_popup(find(client, rest)) + "\n")
        elif word == "d":
            dialog = [it for it in client.items(6, live=True) if it.opcode in DIALOG_KINDS]
            if not dialog:
                raise LookupError("no dialog open in window 6")
            out.write("> " + client.tap(dialog[0], rest) + "\n")
        elif "." in word:
            out.write("> " + client.tap(find(client, word), rest) + "\n")
        else:
            out.write(f"unknown command {word!r}; ? for help\n")
    except (LookupError, ValueError) as e:
        out.write(f"{e}\n")
    out.flush()
    return True


def run_interactive(client: MenuClient, args: argparse.Namespace, out: TextIO) -> int:
    out.write("connected; ? for help\n")
    mark = client.mark()
    send_scripted(client, args)
    stdin = sys.stdin.fileno()
    stdin_open = True
    pending = b""
    changed: dict[int, float] = {}   # window -> time of its last publish not yet shown
    bad_seen = 0
    stop_at = time.monotonic() + args.duration if args.duration else None
    while True:
        now = time.monotonic()
        if stop_at is not None and now >= stop_at:
            return 0
        snaps, mark = client.published_since(mark)
        for w in snaps:
            if w.number in args.windows:
                changed[w.number] = w.published_at
        for n, t in sorted(changed.items()):
            if now - t >= QUIET:
                out.write(render_window(client.window(n)) + "\n")
                del changed[n]
        if client.bad_count > bad_seen:
            for raw in list(client.bad_lines)[-(client.bad_count - bad_seen):]:
                out.write(f"!! not one JSON object: {raw[:200]!r}\n")
            bad_seen = client.bad_count
        out.flush()
        if client.closed:
            out.write("connection closed by the server\n")
            return 0
        ready, _, _ = select.select([stdin] if stdin_open else [], [], [], 0.05)
        if ready:
            data = os.read(stdin, 4096)
            if not data:
                if stop_at is None:
                    return 0
                stdin_open = False
            pending += data
            *lines, pending = pending.split(b"\n")
            for line in lines:
                if not command(client, line.decode("utf-8", "replace"), out):
                    return 0


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_args(argv)
    if args.netns:
        try:
            enter_netns(args.netns)
        except OSError as e:
            print(f"tamber_menu_client: cannot enter namespace {args.netns}: {e}", file=sys.stderr)
            return 2
    try:
        check_reachable(args.host or args.discover_to)
        client = connect(args)
    except UnsafeAddress:
        print("tamber_menu_client: refusing to run in the machine's own network namespace; "
              "use --netns tb-TAG-peer or ip netns exec (or a loopback --host)", file=sys.stderr)
        return 2
    except LookupError as e:
        print(f"tamber_menu_client: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        hint = "; give --bind with an own address, or --host" if e.errno == errno.ENETUNREACH else ""
        where = f" to {args.host}:{args.port}" if args.host else ""
        print(f"tamber_menu_client: cannot connect{where}: {e}{hint}", file=sys.stderr)
        return 1
    with client:
        try:
            if args.json:
                return run_json(client, args, sys.stdout)
            return run_interactive(client, args, sys.stdout)
        except OSError as e:
            print(f"tamber_menu_client: {e}", file=sys.stderr)
            return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
