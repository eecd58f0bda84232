#!/usr/bin/env python3
"""Audio bench: tamber-server in the server namespace of a private virtual
LAN, its source services playing through their real players and
transmitters, room simulators (tamber_room) in the peer namespace. Prints:

  cpu      CPU of the server per playing stream (architecture x64: 8
           sources each playing an MP3 of 44.1 kHz, one room each;
           /proc/PID/stat over the window / 8, above the same server idle)
           and its ratio to the ffmpeg tool decoding the same file as fast
           as it can (CPU per second of audio)
  pacing   long-term packet rate error (ppm) and inter-arrival jitter
           p99 / p99.9 over the window, per room
  loss     fraction of the packets dropped on purpose (1 %, 5 %, 10 %) that
           resends recovered
  start    play action ("stream:radio;play:N") to the first sounding packet
           (and a room's request to the first packet), a local file and an
           icecast stream, at a room that heard silence until then
  idle     CPU of the server with 8 idle sources and with none (no
           architecture key)
  memory   VmRSS of the server with 8 idle and 8 playing sources, per source

With --side-by-side only one figure, measured in one run: the server
playing the 8 streams to their rooms while 8 ffmpeg tools decode the same
file to raw PCM (-f s16le to /dev/null), paced with -re so that both work in
real time over the same window; the CPU of the server (/proc) in total, per
stream and per stream above its idle, and of the tools per stream (/proc of
each), and their ratio (goals: at most 3 times the tool per stream, at
most 0.6 % of one core per stream).

  sudo bench/audio_bench.py [--quick] [--window S] [--side-by-side]
  (TAMBER_BUILD_DIR: the build with tamber-server and tamber_room)

Needs root (namespaces), ffmpeg and, for the icecast start, icecast2.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tools"), str(REPO / "tests" / "e2e")]

from audio_kit import build_dir, make_media, room_path, tones_lavfi  # noqa: E402
from lanpeer import PEER_IP, VirtualLan  # noqa: E402
from procstat import cpu_over, cpu_seconds, rss_kib  # noqa: E402
from sources_kit import (SourceDriver, dead_url, seed_stations, source_id,  # noqa: E402
                         source_room, station)
from tamberlan.radio import Icecast, two_tones  # noqa: E402

SOURCES = 8


def tool_cpu_per_audio_second(path: str, audio_seconds: float) -> float:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path,
                    "-f", "s16le", "-"], stdout=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return used / audio_seconds


def peer_ip(n: int) -> str:
    return f"10.213.0.{1 + n}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="10 s windows instead of 60 s")
    ap.add_argument("--window", type=float, help="measurement window in seconds")
    ap.add_argument("--side-by-side", action="store_true",
                    help="only the server and the ffmpeg tool playing the same streams at once")
    args = ap.parse_args()
    window = args.window or (10.0 if args.quick else 60.0)
    # Start-up adapts the stored masks after 10 s; the quick run measures
    # across it.
    settle = 3.0 if args.quick else 12.0
    if os.geteuid() != 0:
        print("audio_bench needs root (network namespaces)", file=sys.stderr)
        return 1
    for tool in (build_dir() / "tamber-server", room_path()):
        if not tool.exists():
            print(f"{tool} is not built (TAMBER_BUILD_DIR)", file=sys.stderr)
            return 1
    os.environ.setdefault("TAMBER_SERVER", str(build_dir() / "tamber-server"))
    media = Path(tempfile.mkdtemp(prefix="tamber-audio-bench-"))
    media.chmod(0o755)
    try:
        if args.side_by_side:
            return side_by_side(window, settle, media)
        return run(window, settle, media)
    finally:
        shutil.rmtree(media, ignore_errors=True)


def wake_floor(window: float) -> float:
    """CPU share of an empty loop waking at the 44.1 kHz packet period: what
    any paced output thread costs on this machine before doing any work."""
    with tempfile.TemporaryDirectory() as work:
        binary = Path(work) / "sleep_floor"
        subprocess.run(["c++", "-O2", "-std=c++20", "-o", str(binary),
                        str(REPO / "bench" / "sleep_floor.cpp")], check=True)
        out = subprocess.run([str(binary), str(max(5, int(window / 2))), "6802"],
                             capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    print(f"floor    {lines[1]}")
    return float(lines[0].split(":")[1].split("%")[0]) / 100


def start_server(lan: VirtualLan, settle: float) -> int:
    lan.start_server()
    lan.wait_ready()
    time.sleep(settle)
    return lan.pid


def side_by_side(window: float, settle: float, media: Path) -> int:
    length = window + 30
    mp3 = make_media(media, "bench.mp3", tones_lavfi(44100, length),
                     ["-c:a", "libmp3lame", "-b:a", "128k"])
    print(f"audio bench side by side: window {window:.0f} s, {SOURCES} streams, MP3 44.1 kHz "
          f"128 kb/s, {os.cpu_count()} CPUs")
    with VirtualLan({"synology/arch": "x64"}, start=False) as lan:
        for i in range(SOURCES):
            seed_stations(lan, source_id(i), [station("Bench", mp3)])
        for n in range(2, SOURCES + 1):
            lan.add_peer_address(peer_ip(n))
        pid = start_server(lan, settle)
        idle = cpu_over(pid, min(window, 20.0))
        rooms = [source_room(lan, i, ip=peer_ip(i + 1), duration=window + 8)
                 for i in range(SOURCES)]
        # The tool decodes the same file, in real time, no further than raw
        # PCM: the work of a player without its output.
        tools = [subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                   "-re", "-i", str(mp3), "-f", "s16le", "/dev/null"],
                                  stdout=subprocess.DEVNULL)
                 for _ in range(SOURCES)]
        try:
            time.sleep(3.5)   # past the streams' start-up
            server0, tools0, start = cpu_seconds(pid), [cpu_seconds(t.pid) for t in tools], \
                time.monotonic()
            time.sleep(window)
            server1, tools1 = cpu_seconds(pid), [cpu_seconds(t.pid) for t in tools]
            elapsed = time.monotonic() - start
            running = sum(t.poll() is None for t in tools)
        finally:
            for t in tools:
                t.terminate()
            for t in tools:
                t.wait()
        reports = [r.wait() for r in rooms]
    server = (server1 - server0) / elapsed
    tool = sum(b - a for a, b in zip(tools0, tools1)) / elapsed / SOURCES
    per_stream = server / SOURCES
    above_idle = (server - idle) / SOURCES
    heard = sum(r["stream_packets"] > 0 for r in reports)
    print(f"idle     server CPU {idle * 100:.2f} % with {SOURCES} idle sources")
    print(f"server   {server * 100:.2f} % of a core for {SOURCES} streams: {per_stream * 100:.3f} % "
          f"per stream, {above_idle * 100:.3f} % per stream above idle (goal at most 0.6 %); "
          f"{heard} of {SOURCES} rooms heard their stream")
    print(f"ffmpeg   {tool * 100:.3f} % of a core per stream ({running} of {SOURCES} tools ran "
          f"the whole window)")
    print(f"ratio    server per stream / ffmpeg per stream: {above_idle / tool:.2f} above idle, "
          f"{per_stream / tool:.2f} with the idle share (goal at most 3)")
    return 0


def run(window: float, settle: float, media: Path) -> int:
    length = window + 30
    mp3 = make_media(media, "bench.mp3", tones_lavfi(44100, length),
                     ["-c:a", "libmp3lame", "-b:a", "128k"])
    print(f"audio bench: window {window:.0f} s, {SOURCES} sources, MP3 44.1 kHz 128 kb/s, "
          f"{os.cpu_count()} CPUs")

    # idle: a server without sources
    with VirtualLan({"synology/arch": None}, start=False) as lan:
        pid = start_server(lan, settle)
        idle0 = cpu_over(pid, window)
        rss0 = rss_kib(pid)

    with VirtualLan({"synology/arch": "x64"}, start=False) as lan:
        for i in range(SOURCES):
            seed_stations(lan, source_id(i), [station("Bench", mp3)])
        for n in range(2, SOURCES + 1):
            lan.add_peer_address(peer_ip(n))
        pid = start_server(lan, settle)
        idle8 = cpu_over(pid, window)
        rss_idle = rss_kib(pid)
        print(f"idle     server CPU {idle0 * 100:.2f} % with no source, {idle8 * 100:.2f} % with "
              f"{SOURCES} idle sources ({(idle8 - idle0) / SOURCES * 100:.3f} % per source)")

        # playing: one room per source, whose requests start its first
        # entry; three rooms drop on purpose
        drops = {5: 0.01, 6: 0.05, 7: 0.10}
        rooms = []
        for i in range(SOURCES):
            extra = ["--drop", str(drops[i]), "--seed", str(11 + i)] if i in drops else []
            rooms.append(source_room(lan, i, ip=peer_ip(i + 1), duration=window + 6, args=extra))
        time.sleep(3.5)   # past start-up and rate change
        playing = cpu_over(pid, window)
        rss_playing = rss_kib(pid)
        reports = [r.wait() for r in rooms]
        per_stream = (playing - idle8) / SOURCES
        tool = tool_cpu_per_audio_second(mp3, length)
        floor = wake_floor(window)
        print(f"floor    a thread that only wakes once per packet (6802 us) uses {floor * 100:.2f} % "
              f"of a core on this machine; per playing stream above that floor "
              f"{(per_stream - floor) * 100:.3f} %, ratio {(per_stream - floor) / tool:.2f}")
        print(f"cpu      server {playing * 100:.2f} % for {SOURCES} streams: "
              f"{per_stream * 100:.3f} % of a core per playing stream above idle "
              f"({playing / SOURCES * 100:.3f} % with its share of idle); ffmpeg tool "
              f"{tool * 100:.3f} % per second of audio; ratio {per_stream / tool:.2f} "
              f"({playing / SOURCES / tool:.2f})")
        ppm = [r["rate_error_ppm"] for r in reports]
        p99 = [r["jitter_us"]["p99"] for r in reports]
        p999 = [r["jitter_us"]["p99_9"] for r in reports]
        print(f"pacing   over {reports[0]['pacing_seconds']:.1f} s: rate error ppm "
              f"median {statistics.median(ppm):+.1f}, range {min(ppm):+.1f} .. {max(ppm):+.1f}; "
              f"jitter p99 median {statistics.median(p99)} us (max {max(p99)}), "
              f"p99.9 median {statistics.median(p999)} us (max {max(p999)})")
        for i, p in sorted(drops.items()):
            r = reports[i]
            lost = r["dropped_stream"]
            fraction = r["recovered"] / lost if lost else 1.0
            print(f"loss     drop {p * 100:4.1f} %: {lost} stream packets dropped, "
                  f"{r['recovered']} recovered ({fraction * 100:.2f} %), {r['unrecovered']} "
                  f"unrecovered; {r['resent_packets']} resends, of which "
                  f"{r['dropped_on_purpose'] - lost} dropped too and asked again")
        print(f"memory   VmRSS {rss0 / 1024:.1f} MiB with no source, "
              f"{(rss_idle - rss0) / SOURCES:.0f} KiB per idle source")
        print(f"memory   VmRSS {rss_idle / 1024:.1f} MiB with {SOURCES} idle sources, "
              f"{rss_playing / 1024:.1f} MiB playing: {(rss_playing - rss_idle) / SOURCES:.0f} "
              f"KiB more per playing source")

    # start: the play action to first sound, a file and an icecast stream,
    # at a room that heard the silence of a dead entry until then
    with VirtualLan({"synology/arch": "x64"}, start=False) as lan:
        entries = [station("Silence", dead_url("silence")), station("File", mp3)]
        if shutil.which("icecast2"):
            ice = lan.partner(Icecast)
            radio = ice.source("/bench.mp3", tune=two_tones(440, 1000))
            entries.append(station("Icecast", radio.url))
        seed_stations(lan, source_id(0), entries)
        peer = lan.peer()
        start_server(lan, 0)
        driver = SourceDriver(peer, source_id(0))
        driver.status(lambda s: s.get("stream") == "radio", "the users' reset")
        for number, entry in enumerate(entries[1:], start=2):
            times = []
            for _ in range(3):
                driver.act("stream:radio;play:1")
                room = source_room(lan, 0, ip=PEER_IP, duration=4)
                time.sleep(0.5)
                played = time.monotonic_ns()
                driver.act(f"play:{number}")
                report = room.wait()
                sound = report["first_sound_ns"]
                times.append(((sound - played) / 1e6 if sound > played else float("nan"),
                              report["latency_ms"]))
                time.sleep(3)   # the stream stops before the next round
            print(f"start    {entry['name'].lower()}: play to first sound " +
                  ", ".join(f"{t:.0f}" for t, _ in times) + " ms (request to first packet " +
                  ", ".join(f"{r:.1f}" for _, r in times) + " ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
