#!/usr/bin/env python3
"""Hostile traffic with music playing: the server (the AddressSanitizer and
UndefinedBehaviorSanitizer build by default) in a private virtual LAN, its
source services playing an MP3 each to a room simulator (tamber_room), a
well-behaved menu client refreshing its windows, and the simulator's
hostile traffic beside them for the whole run: mutated datagrams of every
opcode, audio requests and packets on the audio port, menu requests and
answers, junk console lines, hostile menu clients on TCP 11224 and hostile
WebSocket clients on the web listener. Prints crashes, sanitizer findings,
the fraction of the stream each room received, what the menu client got,
and the datagrams sent by kind.

  sudo bench/hostile_music.py [--seconds 300] [--rate 500] [--rooms 4]
  (run by HOSTILE_MUSIC=1 bench/hostile.sh; TAMBER_BUILD_DIR: build-asan)

Exit status 0 only when the server survived cleanly and every room heard
its stream without a gap the resends did not fill.
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tools"), str(REPO / "tests" / "e2e")]
# The server starts in a work folder of its own: the build's path must not
# be relative.
os.environ["TAMBER_BUILD_DIR"] = str(Path(os.environ.get("TAMBER_BUILD_DIR") or REPO / "build-asan")
                                     .resolve())

from audio_kit import build_dir, make_media, room_path, tones_lavfi  # noqa: E402
from lanpeer import CONSOLE_PORT, SERVER_IP, VirtualLan  # noqa: E402
from sources_kit import seed_stations, source_id, source_room, station  # noqa: E402
from tamberlan.menu_client import MenuClient  # noqa: E402

SANITIZER = re.compile(r"ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer")
WATCHER_IP = "10.213.0.40"


def peer_ip(n: int) -> str:
    return f"10.213.0.{1 + n}"


def one_object(line: bytes) -> bool:
    try:
        return isinstance(json.loads(line.decode("utf-8")), dict)
    except ValueError:
        return False


def delivered(report: dict, duration: float) -> tuple[float, float]:
    """The fraction of the stream's packets a room received (resends
    included) from its first packet to the end of its run, and the longest
    stretch without a packet in seconds (the run's end counts)."""
    if not report.get("first_packet_ns") or report.get("nominal_rate", 0) <= 0:
        return 0.0, duration
    first = report["first_packet_ns"]
    end = report["first_request_ns"] + duration * 1e9
    expected = report["nominal_rate"] * max(0.0, end - first) / 1e9
    got = report["stream_packets"] - report["unrecovered"]
    tail_gap = max(0.0, (end - report["last_packet_ns"]) / 1e9)
    return (got / expected if expected else 0.0), tail_gap


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("HOSTILE_SECONDS", 300)))
    ap.add_argument("--rate", type=float, default=float(os.environ.get("HOSTILE_RATE", 500)),
                    help="hostile datagrams per second")
    ap.add_argument("--rooms", type=int, default=4, help="sources playing, one room each")
    ap.add_argument("--clients", type=int, default=4,
                    help="hostile menu clients and as many hostile WebSocket clients")
    ap.add_argument("--lines", type=float, default=100.0,
                    help="lines per second of each hostile menu client")
    ap.add_argument("--seed", type=int, default=int(os.environ["HOSTILE_SEED"])
                    if os.environ.get("HOSTILE_SEED") else None)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("hostile_music needs root (network namespaces)", file=sys.stderr)
        return 1
    server = build_dir() / "tamber-server"
    for tool in (server, room_path()):
        if not tool.exists():
            print(f"{tool} is not built (TAMBER_BUILD_DIR)", file=sys.stderr)
            return 1
    os.environ.setdefault("TAMBER_SERVER", str(server))
    # A finding ends the server at once: it shows as a crash and in stderr.
    os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
    os.environ.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    with tempfile.TemporaryDirectory(prefix="tamber-hostile-music-") as media:
        Path(media).chmod(0o755)
        return run(args, Path(media), server)


def run(args: argparse.Namespace, media: Path, server: Path) -> int:
    seconds = args.seconds
    mp3 = make_media(media, "music.mp3", tones_lavfi(44100, seconds + 60),
                     ["-c:a", "libmp3lame", "-b:a", "128k"])
    ok = True
    with VirtualLan({"synology/arch": "x64"}, start=False) as lan:
        for i in range(args.rooms):
            seed_stations(lan, source_id(i), [station("Music", mp3)])
        for n in range(2, args.rooms + 1):
            lan.add_peer_address(peer_ip(n))
        lan.add_peer_address(WATCHER_IP)
        lan.start_server()
        lan.wait_ready(timeout=60)
        time.sleep(12)   # past the start-up's rewrite of the stored masks
        pid = lan.pid

        room_seconds = seconds + 8
        rooms = [source_room(lan, i, ip=peer_ip(i + 1), duration=room_seconds)
                 for i in range(args.rooms)]
        watcher = MenuClient(SERVER_IP, netns=lan.peer_ns, source=WATCHER_IP, name="menu watcher")
        watcher.bad_lines = collections.deque(maxlen=1 << 20)   # every one, for the check
        watcher.connect(timeout=10)
        watcher.refresh()
        time.sleep(3)   # the rooms' streams start

        report_path = lan.dir / "sim.json"
        cmd = [sys.executable, str(REPO / "tools" / "tamber_sim.py"), "--netns", lan.peer_ns,
               "--devices", "4", "--services-per-device", "3", "--churn", "1",
               "--hostile", "--hostile-rate", str(args.rate), "--hostile-clients", str(args.clients),
               "--hostile-lines", str(args.lines), "--duration", str(seconds), "--ramp", "1",
               "--report", str(report_path)]
        if args.seed is not None:
            cmd += ["--seed", str(args.seed)]
        sim = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        refreshes = 0
        while sim.poll() is None:
            time.sleep(2)
            if not watcher.closed:
                try:
                    watcher.refresh()
                    refreshes += 1
                except OSError:
                    pass
        sim_out = sim.stdout.read() if sim.stdout else ""
        reports = [r.wait() for r in rooms]

        # After the run: the menu client still gets its windows, the
        # console still greets.
        mark = watcher.mark()
        menu_after = False
        if not watcher.closed:
            watcher.refresh()
            menu_after = watcher.wait_new(mark, 10.0)
        watcher.close()
        greets = "no"
        try:
            console = lan.peer_lines(SERVER_IP, CONSOLE_PORT, timeout=5)
            console.expect_line("Welcome to", timeout=10)
            greets = "yes"
            console.close()
        except (OSError, AssertionError) as error:
            greets = f"no ({error})"
        alive = lan.running()
        status = lan.stop(timeout=30)
        stderr = lan.stderr()

        print(f"== hostile with music: {seconds:.0f} s at {args.rate:.0f} datagrams/s, "
              f"{args.rooms} rooms playing, server {server} (pid {pid})")
        print(f"simulator exit status: {sim.returncode}")
        if sim.returncode != 0:
            ok = False
            print(sim_out[-3000:])
        crashed = not (alive and status == 0)
        ok &= not crashed
        print(f"crash: {'YES' if crashed else 'no'} (alive before SIGTERM: {alive}, "
              f"exit status {status})")
        findings = [line for line in stderr.splitlines() if SANITIZER.search(line)]
        ok &= not findings
        print(f"sanitizer findings: {len(findings)}")
        for line in findings[:10]:
            print(f"  {line}")
        if crashed or findings:
            print("--- server stderr (tail)")
            print("\n".join(stderr.splitlines()[-40:]))
        print(f"server greets a console client after the run: {greets}")
        ok &= greets == "yes"
        # Devices may answer with any object: the server passes on every line
        # that is one JSON object, and only those.
        not_json = [line for line in watcher.bad_lines if not one_object(line)]
        print(f"menu client: {watcher.received} menu objects for {refreshes} refreshes; of "
              f"{watcher.bad_count} other lines {len(not_json)} not one JSON object; closed by the server: "
              f"{'yes' if watcher.closed and not menu_after else 'no'}, windows after the run: "
              f"{'yes' if menu_after else 'NO'}")
        for line in not_json[:5]:
            print(f"  {line[:120]!r}")
        ok &= menu_after and not not_json
        for i, r in enumerate(reports):
            fraction, tail_gap = delivered(r, room_seconds)
            gapless = r["unrecovered"] == 0 and r["restarts"] == 0 and tail_gap < 1.0
            ok &= gapless and fraction > 0.99
            print(f"room {i}: delivered {fraction * 100:.2f} % of the stream "
                  f"({r['stream_packets']} packets, {r['resent_packets']} resent, "
                  f"{r['unrecovered']} unrecovered, {r['restarts']} restarts, "
                  f"{r['late']} late); uninterrupted: {'yes' if gapless else 'NO'}")
        try:
            report = json.loads(report_path.read_text())
        except (OSError, ValueError) as error:
            print(f"no simulator report: {error}")
            return 1
        hostile = report.get("hostile", {})
        print(f"hostile datagrams sent: {hostile.get('sent', 0)} (audio port "
              f"{hostile.get('audio_port', 0)}); console lines {hostile.get('console_lines', 0)}, "
              f"console datagrams {hostile.get('console_udp', 0)}; all datagrams sent "
              f"{report.get('datagrams_sent', 0)}, received {report.get('datagrams_received', 0)}")
        for opcode, count in sorted(hostile.get("by_opcode", {}).items()):
            print(f"  {opcode}: {count}")
        print("hostile clients:")
        for what, count in sorted(hostile.get("clients", {}).items()):
            print(f"  {what}: {count}")
    print("result: " + ("pass" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
