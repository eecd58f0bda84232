#!/usr/bin/env python3
"""Simulated Tamber installation: N room devices on the virtual LAN.

Each simulated device has its own MAC-based id, boot nonce, sequence counter
and transmit queue (one datagram per 3 ms, repeated packets three times) and
hosts room services with names, aliases, masks, zones and a manifest. The
devices announce themselves every 10 s, answer device, service and status
requests and actions, publish their manifests and serve them in 1024-byte
chunks, fetch the server's published manifests, commit new documents to the
server's users, join users and send actions. Churn, datagram loss and hostile
traffic are knobs. At the end it can compare the server's console lists and
manifest store with what it announced, and writes a JSON report.

It must run inside the peer namespace of a virtual LAN (scripts/vlan.sh):
either started with `ip netns exec tb-TAG-peer ...` or given --netns
tb-TAG-peer, which it enters itself. It refuses to run in the machine's own
network namespace and sends only to the LAN group and the server address.

    scripts/vlan.sh up demo
    ip netns exec tb-demo-srv build/tamber-server -i etc/tamber.ini &
    tools/tamber_sim.py --netns tb-demo-peer --devices 10 --duration 60 \\
        --churn 0.5 --check --report /tmp/sim.json

The parts live in the package tambersim next to this script, the ids and
codecs in tamberlan. Stdlib only (Python 3.11); needs root for --netns.
"""

from __future__ import annotations

import argparse
import ipaddress
import json
import os
import signal
import sys
from pathlib import Path
from typing import Any, Optional

from tamberlan import PEER_IP, SERVER_IP, VLAN_NET, enter_netns, in_private_netns
from tambersim import Sim
from tambersim.core import log

DEFAULT_ROOM = Path(os.environ.get("TAMBER_BUILD_DIR") or Path(__file__).resolve().parents[1] / "build") \
    / "tamber_room"


def parse_args(argv: Optional[list[str]] = None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description="Simulated Tamber installation on the virtual LAN.")
    ap.add_argument("--netns", help="network namespace to enter (e.g. tb-TAG-peer)")
    ap.add_argument("--ip", default=PEER_IP, help="own address in the namespace (default %(default)s)")
    ap.add_argument("--server-ip", default=SERVER_IP, help="the server's address (default %(default)s)")
    ap.add_argument("--devices", type=int, default=10, help="room devices (default %(default)s)")
    ap.add_argument("--services-per-device", type=int, default=4, help="room services each (at most 36)")
    ap.add_argument("--total-services", type=int, help="spread this many services over the devices instead")
    ap.add_argument("--fill-registry", action="store_true",
                    help="spread 1024 minus the server's own services over the devices (a full registry)")
    ap.add_argument("--churn", type=float, default=0.0,
                    help="churn events per second: restarts, renames, joins, leaves, actions, "
                         "silent devices, commits (default %(default)s)")
    ap.add_argument("--drop", type=float, default=0.0, help="fraction of datagrams dropped on purpose, "
                                                             "both directions, while churning")
    ap.add_argument("--duration", type=float, default=60.0, help="seconds of the main phase")
    ap.add_argument("--ramp", type=float, default=5.0, help="seconds over which the devices boot")
    ap.add_argument("--settle", type=float, default=0.0, help="seconds without churn and loss before the checks")
    ap.add_argument("--hold", type=float, default=0.0, help="seconds to stay on the LAN after the checks")
    ap.add_argument("--consoles", type=int, default=0, help="console clients with the status feed on")
    ap.add_argument("--check", action="store_true", help="compare the console lists (and --manifest-dir) "
                                                         "with the installation after settling")
    ap.add_argument("--manifest-dir", help="the server's manifest directory, for the check")
    ap.add_argument("--hostile", action="store_true", help="also send random and mutated packets of every opcode")
    ap.add_argument("--hostile-rate", type=float, default=500.0, help="hostile datagrams per second")
    ap.add_argument("--hostile-clients", type=int, default=2,
                    help="hostile menu clients (TCP 11224) and as many WebSocket clients (8080) at a time, with --hostile")
    ap.add_argument("--hostile-lines", type=float, default=40.0,
                    help="lines per second of each hostile menu client (a quarter as many WebSocket messages)")
    ap.add_argument("--music", action="store_true",
                    help="8 sources playing tones (local files and icecast2 streams), audio rooms, "
                         "station changes and menu clients (needs --manifest-dir)")
    ap.add_argument("--audio-rooms", type=int, default=24, help="room simulators, spread over the "
                                                                "sources (default %(default)s)")
    ap.add_argument("--room-drop", type=float, default=0.01,
                    help="fraction of audio packets each room drops on receipt (default %(default)s)")
    ap.add_argument("--room-binary", default=str(DEFAULT_ROOM), help="tamber_room (default %(default)s)")
    ap.add_argument("--change-every", type=float, default=180.0,
                    help="seconds between station changes of a source (default %(default)s)")
    ap.add_argument("--menu-clients", type=int, default=24, help="menu clients over TCP (default %(default)s)")
    ap.add_argument("--web-clients", type=int, default=8,
                    help="menu clients over the web listener's WebSocket (default %(default)s)")
    ap.add_argument("--browse-every", type=float, default=5.0,
                    help="seconds between a menu client's browsing steps (default %(default)s)")
    ap.add_argument("--seed", type=int, help="random seed")
    ap.add_argument("--server-timeout", type=float, default=20.0)
    ap.add_argument("--report", help="write the JSON summary here")
    args = ap.parse_args(argv)
    if not 0 <= args.drop < 1:
        ap.error("--drop is a fraction below 1")
    if args.services_per_device < 0 or args.services_per_device > 36:
        ap.error("--services-per-device is 0 to 36")
    if args.devices < 0 or args.devices > 4096:
        ap.error("--devices is 0 to 4096")
    if args.music:
        if not args.manifest_dir:
            ap.error("--music needs --manifest-dir (the sources' radio lists are stored there)")
        if not Path(args.room_binary).is_file():
            ap.error(f"no room simulator at {args.room_binary} (--room-binary)")
        if not 0 <= args.room_drop < 1 or args.change_every < 5 or args.browse_every <= 0:
            ap.error("--room-drop is a fraction below 1, --change-every at least 5 s, --browse-every above 0")
        if not 0 <= args.audio_rooms <= 80 or args.menu_clients + args.web_clients > 120:
            ap.error("at most 80 audio rooms and 120 menu clients")
    if ipaddress.ip_address(args.ip) not in VLAN_NET or ipaddress.ip_address(args.server_ip) not in VLAN_NET:
        ap.error("--ip and --server-ip must be addresses of the virtual LAN (10.213.0.0/16)")
    return args


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_args(argv)
    if args.netns:
        enter_netns(args.netns)
    if not in_private_netns():
        print("tamber_sim: refusing to run in the machine's own network namespace; "
              "use --netns tb-TAG-peer or ip netns exec", file=sys.stderr)
        return 2
    sim = Sim(args)

    def on_signal(signum: int, _frame: Any) -> None:
        sim.request_stop()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    summary = sim.run()
    text = json.dumps(summary, indent=1, default=str)
    if args.report:
        Path(args.report).write_text(text + "\n")
    log(f"devices {summary['devices']}, services {summary['services']}, "
        f"datagrams sent {summary['datagrams_sent']}, received {summary['datagrams_received']}, "
        f"hostile {summary['hostile']['sent']}")
    music = summary.get("music")
    if music:
        log(f"music: {music['station_changes']} station changes, heard {music['changes_heard']} of "
            f"{music['changes_expected']} (max {music['change_latency_max']} s), delivered min "
            f"{music['delivered_min']:.5f}, file underruns {music['file_underruns']}, menu objects "
            f"{music['menus']['objects']}, bad lines {music['menus']['bad_lines']}")
    for key in ("lists", "store"):
        if key in summary:
            log(f"check {key}: " + json.dumps({k: v for k, v in summary[key].items()
                                                if k in ("ok", "devices", "services")} if key == "lists"
                                               else {"ok": summary[key]["ok"]}, default=str))
    return 0


if __name__ == "__main__":
    sys.exit(main())
