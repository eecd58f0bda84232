#!/usr/bin/env python3
"""Source services bench: tamber-server in the server namespace of a
private virtual LAN, icecast2 with a generated tune, room simulators
(tamber_room) and menu clients in the peer namespace. Prints figures only:

  tap      console line "#S…:stream:radio;play:N" to the first sounding
           packet at a room simulator that was already asking for the
           source's stream (the entry before was a dead address, so the
           room heard silence until then): a station on the local icecast2
           and a local MP3 file (goals 500 ms and 300 ms), several runs
  idle     CPU of the server, idle, with the architecture key x64 (8
           sources and users), max (32) and without the key (none)
  memory   VmRSS with arch=max idle, and with 8 sources playing the
           station to one room each
  ticks    tick times of the system thread (TAMBER_TICK_HISTOGRAM) while
           the 8 sources play and a menu client watches their three menus

  sudo bench/sources_bench.py [--quick] [--window S] [--runs N]
  (TAMBER_BUILD_DIR: the build with tamber-server and tamber_room)

Needs root (namespaces), ffmpeg and icecast2.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tools"), str(REPO / "tests" / "e2e")]

from audio_kit import Room, build_dir, make_media, room_path, tones_lavfi  # noqa: E402
from lanpeer import PEER_IP, VirtualLan  # noqa: E402
from procstat import cpu_over, cpu_seconds, rss_kib  # noqa: E402
from sources_kit import (MenuWatcher, SourceDriver, dead_url, has_source_services,  # noqa: E402
                         seed_stations, source_group, source_id, station)
from tamberlan.radio import Icecast, two_tones  # noqa: E402

PLAYING = 8


def peer_ip(n: int) -> str:
    return f"10.213.0.{1 + n}"


def histogram(path: Path) -> dict[int, int]:
    buckets = {}
    try:
        for line in path.read_text().splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[0] == "bucket_us":
                buckets[int(parts[1].rstrip("+"))] = int(parts[2])
    except OSError:
        pass
    return buckets


def wait_rewrite(path: Path, timeout: float = 15.0) -> dict[int, int]:
    """The histogram after its next rewrite (every 10 s)."""
    before = path.stat().st_mtime_ns if path.exists() else 0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.stat().st_mtime_ns != before:
            time.sleep(0.2)
            return histogram(path)
        time.sleep(0.1)
    return histogram(path)


def tick_figures(a: dict[int, int], b: dict[int, int]) -> str:
    diff = {us: b.get(us, 0) - a.get(us, 0) for us in b}
    diff = {us: n for us, n in diff.items() if n > 0}
    n = sum(diff.values())
    if not n:
        return "no ticks"

    def q(f):
        seen = 0
        for us in sorted(diff):
            seen += diff[us]
            if seen >= f * n:
                return f">={us}" if us >= 3000 else str(us)
    over300 = sum(c for us, c in diff.items() if us > 300)
    top = max(diff)
    return (f"{n} ticks, median {q(0.5)} us, p99 {q(0.99)} us, p99.9 {q(0.999)} us, "
            f"max {'>=' if top >= 3000 else ''}{top} us, over 0.3 ms {100 * over300 / n:.3f} %")


def start_server(lan: VirtualLan) -> int:
    lan.start_server()
    lan.wait_ready()
    return lan.pid


def idle_cpu(arch, window: float, settle: float) -> tuple[float, int]:
    """(CPU fraction of one core, VmRSS KiB) of an idle server."""
    with VirtualLan({"synology/arch": arch}, start=False) as lan:
        pid = start_server(lan)
        time.sleep(settle)   # start-up adapts the stored masks after 10 s
        cpu = cpu_over(pid, window)
        return cpu, rss_kib(pid)


def tap(lan: VirtualLan, driver: SourceDriver, console, number: int, runs: int) -> list[float]:
    """Milliseconds from the console line playing entry `number` to the
    first sounding packet at a room that already listens to silence."""
    out = []
    service = source_id(0)
    for _ in range(runs):
        driver.act("play:1")             # the dead entry: silence
        time.sleep(0.5)
        room = Room(lan, service.raw.hex(), source_group(0), ip=PEER_IP, duration=4.0)
        time.sleep(1.5)                  # the room listens, the source answers with silence
        tapped = time.monotonic_ns()
        console.send_line(f"#{service.text}:stream:radio;play:{number}", end="\r")
        report = room.wait()
        first = report.get("first_sound_ns") or 0
        if first and first > tapped:
            out.append((first - tapped) / 1e6)
        else:
            out.append(float("nan"))
        time.sleep(3.0)                  # the transmitter stops; next run starts afresh
    return out


def show_taps(label: str, values: list[float], goal: int) -> None:
    good = [v for v in values if v == v]
    if not good:
        print(f"tap      {label}: no sound heard ({len(values)} runs)")
        return
    print(f"tap      {label}: median {statistics.median(good):.0f} ms, "
          f"min {min(good):.0f}, max {max(good):.0f} over {len(good)} runs "
          f"({len(values) - len(good)} without sound); goal < {goal} ms")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="short windows, 2 tap runs")
    ap.add_argument("--window", type=float, default=None, help="seconds per measurement")
    ap.add_argument("--runs", type=int, default=None, help="tap runs per kind")
    args = ap.parse_args()
    window = args.window or (5.0 if args.quick else 20.0)
    runs = args.runs or (2 if args.quick else 5)
    settle = 3.0 if args.quick else 12.0
    if os.geteuid() != 0:
        print("sources_bench.py needs root (network namespaces)", file=sys.stderr)
        return 1
    if not room_path().exists() or not (build_dir() / "tamber-server").exists():
        print(f"build tamber-server and tamber_room in {build_dir()} first", file=sys.stderr)
        return 1
    os.environ.setdefault("TAMBER_SERVER", str(build_dir() / "tamber-server"))
    print(f"sources bench: {os.cpu_count()} CPUs, window {window:.0f} s, {runs} tap runs")

    media = Path(tempfile.mkdtemp(prefix="tamber-sources-bench-"))
    try:
        tune = make_media(media, "tune.mp3", tones_lavfi(44100, 60),
                          ["-c:a", "libmp3lame", "-b:a", "128k"])
        os.chmod(media, 0o755)

        # ---- tap to sound
        with VirtualLan({"synology/arch": "x64"}, start=False) as lan:
            ice = lan.partner(Icecast)
            radio = ice.source("/tamber.mp3", tune=two_tones(440, 1000))
            seed_stations(lan, source_id(0), [station("Silence", dead_url("silence")),
                                              station("Icecast", radio.url),
                                              station("File", tune)])
            peer = lan.peer()
            start_server(lan)
            if not has_source_services(lan, peer):
                print("the server hosts no source services: nothing to measure")
                return 1
            driver = SourceDriver(peer, source_id(0))
            driver.status(lambda s: s.get("stream") == "radio", "the users' reset")
            console = lan.peer_lines(timeout=10)
            show_taps("icecast station", tap(lan, driver, console, 2, runs), 500)
            show_taps("local file", tap(lan, driver, console, 3, runs), 300)

        # ---- idle CPU: x64, max, no key
        for arch in ("x64", "max", None):
            cpu, rss = idle_cpu(arch, window, settle)
            print(f"idle     arch {arch or '(no key)':8}: {cpu * 100:.2f} % of one core, "
                  f"VmRSS {rss / 1024:.1f} MiB")

        # ---- memory and ticks with 8 sources playing (arch max)
        ticks = media / "ticks.txt"
        os.environ["TAMBER_TICK_HISTOGRAM"] = str(ticks)
        try:
            with VirtualLan({"synology/arch": "max"}, start=False) as lan:
                ice = lan.partner(Icecast)
                radio = ice.source("/tamber.mp3", tune=two_tones(440, 1000))
                for i in range(PLAYING):
                    seed_stations(lan, source_id(i), [station("Icecast", radio.url)])
                peer = lan.peer()
                pid = start_server(lan)
                time.sleep(settle)
                idle_rss = rss_kib(pid)
                watchers = [MenuWatcher(peer, source_id(i)) for i in range(PLAYING)]
                for w in watchers:
                    w.refresh()
                for n in range(2, PLAYING + 1):
                    lan.add_peer_address(peer_ip(n))
                # One room per source: its requests start the first station.
                rooms = [Room(lan, source_id(i).raw.hex(), source_group(i), ip=peer_ip(i + 1),
                              duration=window + 25) for i in range(PLAYING)]
                time.sleep(5.0)
                before = wait_rewrite(ticks)
                started = time.monotonic()
                cpu0 = cpu_seconds(pid)
                while time.monotonic() - started < window:
                    for w in watchers:
                        w.pump(0.05)
                cpu = (cpu_seconds(pid) - cpu0) / (time.monotonic() - started)
                playing_rss = rss_kib(pid)
                after = wait_rewrite(ticks)
                print(f"memory   arch max: VmRSS idle {idle_rss / 1024:.1f} MiB, "
                      f"{PLAYING} playing {playing_rss / 1024:.1f} MiB "
                      f"(+{(playing_rss - idle_rss) / 1024 / PLAYING:.2f} MiB per source); "
                      f"CPU while playing {cpu * 100:.1f} % of one core")
                print(f"ticks    {PLAYING} playing, menus watched: {tick_figures(before, after)}")
                sounded = 0
                for room in rooms:
                    try:
                        if room.wait().get("first_sound_ns"):
                            sounded += 1
                    except Exception as e:  # a room that failed is counted, not fatal
                        print(f"room: {e}", file=sys.stderr)
                print(f"         rooms that heard sound: {sounded} of {PLAYING}; "
                      f"menu answers received: {sum(w.answers for w in watchers)}")
        finally:
            os.environ.pop("TAMBER_TICK_HISTOGRAM", None)
    finally:
        subprocess.run(["rm", "-rf", str(media)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
