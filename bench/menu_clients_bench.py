#!/usr/bin/env python3
"""Menu clients bench: tamber-server in the server namespace of a private
virtual LAN, a simulated installation (tools/tamber_sim.py), menu clients
(tamberlan.menu_client) and, for the load, icecast2 and room simulators in
the peer namespace. Prints figures only:

  tap      a client's action line to the changed item, at that client and
           at a second client with the same user (median, p99): "station"
           is the play icon of a station in the playing view (window 3; the
           first source plays it and its icon turns white; the stations
           tapped fail at once, so no stream opening is timed; under load
           the first source's room hears silence from the first tap on),
           "power" a room's power icon in the rooms list (window 1; the room
           joins or leaves the user through its device in the simulator)
  refresh  the empty line to every answering window's first page complete
           (its "prepare", items 0..99 within the count, and a "publish"
           after them)
  load     arch = max, the installation and 8 sources playing to one room
           each, first without clients; then N clients (32) connect and
           refresh at once (the time until every client has every window);
           then with the N clients connected,
           one of them refreshing every 4 s in turn: the system thread's
           tick times (TAMBER_TICK_HISTOGRAM: wall time, and the thread's
           CPU time in the tick from "<file>.cpu"), the server's LAN output by
           opcode, CPU and resident memory; tap and refresh again under that
           load; transmit ring overflows; lines that were not one whole JSON
           object

  sudo bench/menu_clients_bench.py [--quick] [--runs N] [--window S]
       [--clients N] [--devices N] [--rooms N]
  (TAMBER_BUILD_DIR: the build with tamber-server and tamber_room)

Needs root (namespaces), ffmpeg and icecast2.
"""

from __future__ import annotations

import argparse
import collections
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Optional

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tools"), str(REPO / "tests" / "e2e"), str(REPO / "bench")]

from audio_kit import Room, build_dir, room_path  # noqa: E402
from lanpeer import SERVER_IP, VirtualLan  # noqa: E402
from procstat import cpu_seconds, rss_kib  # noqa: E402
from sources_bench import histogram, tick_figures, wait_rewrite  # noqa: E402
from sources_kit import dead_url, seed_stations, source_group, source_id, station  # noqa: E402
from tamberlan import (HEADER_SIZE, LAN_PORT, MAGIC, OP_MENU_ANSWER, OP_MENU_REQUEST,  # noqa: E402
                       in_netns, opcode_name)
from tamberlan.menu_client import MenuClient, MenuItem, MenuTimeout  # noqa: E402
from tamberlan.radio import Icecast, two_tones  # noqa: E402

SIM = REPO / "tools" / "tamber_sim.py"
SIM_IP = "10.213.0.50"
PLAYING = 8
WINDOW_ROOMS = 1
WINDOW_PLAYING = 3


def room_ip(n: int) -> str:
    return f"10.213.0.{10 + n}"


def client_ip(n: int) -> str:
    return f"10.213.0.{100 + n}"


def start_server(lan: VirtualLan) -> int:
    lan.start_server()
    lan.wait_ready()
    return lan.pid


def start_sim(lan: VirtualLan, devices: int, rooms: int, seconds: float,
              churn: float = 0.0) -> subprocess.Popen:
    """The installation, with churn events per second (0: none), for seconds
    (ended sooner at close)."""
    lan.add_peer_address(SIM_IP)
    log = open(Path(lan.dir) / "sim.log", "wb")
    proc = subprocess.Popen([sys.executable, str(SIM), "--netns", lan.peer_ns, "--ip", SIM_IP,
                             "--devices", str(devices), "--services-per-device", str(rooms),
                             "--duration", str(seconds), "--ramp", "2", "--churn", str(churn)],
                            stdout=log, stderr=subprocess.STDOUT)

    def stop() -> None:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        log.close()
    lan.add_cleanup(stop)
    return proc


def connect(lan: VirtualLan, n: int) -> MenuClient:
    lan.add_peer_address(client_ip(n))
    client = MenuClient(SERVER_IP, netns=lan.peer_ns, source=client_ip(n),
                        name=f"client {n}").connect(10.0)
    lan.add_cleanup(client.close)
    return client


def settle_windows(client: MenuClient, rooms: int, timeout: float = 40.0) -> list[int]:
    """Refreshes and waits until the rooms of the installation are listed;
    then the windows that answered."""
    client.refresh()
    try:
        client.wait_for(lambda c: c.window(WINDOW_ROOMS).item_count >= rooms
                        and c.window(WINDOW_ROOMS).complete(), timeout, f"{rooms} rooms listed")
    except MenuTimeout as e:
        print(f"         (the rooms list is short: {str(e).splitlines()[0]})")
    client.refresh()
    time.sleep(3.0)
    return [n for n in range(9) if client.window(n).prepares]


# --------------------------------------------------------------------------
# Tap to update


def action_key(action: str) -> str:
    """An action without the "#id:" of the menu that sent it: the same
    entry reads the same at every client."""
    if action.startswith("#") and ":" in action:
        return action.split(":", 1)[1]
    return action


def arrival(client: MenuClient, mark: int, window: int, key: str, member: str,
            changed: Callable[[str], bool]) -> Optional[float]:
    """Arrival time of the first object after mark in window for the entry
    whose action reads key, with member changed."""
    for t, obj in client.since(mark, window=window):
        if action_key(obj.get("action", "")) == key and changed(obj.get(member, "")):
            return t
    return None


def tap_runs(a: MenuClient, b: MenuClient, runs: int, window: int,
             pick: Callable[[list[MenuItem]], Optional[MenuItem]], member: str,
             changed: Callable[[MenuItem], Callable[[str], bool]]) -> tuple[list[float], list[float], int]:
    """Taps the icon of the item pick() chooses at a, runs times; the
    milliseconds until the item's member changes at a and at b."""
    at_a, at_b, failed = [], [], 0
    for _ in range(runs):
        item = pick(a.items(window))
        if item is None:
            failed += 1
            continue
        key, test = action_key(item.action), changed(item)
        ma, mb = a.mark(), b.mark()
        sent = time.monotonic()
        a.tap_icon(item)
        for client, mark, out in ((a, ma, at_a), (b, mb, at_b)):
            try:
                t = client.wait_for(lambda c: arrival(c, mark, window, key, member, test), 5.0,
                                    f"the change of {item.text!r}")
                out.append((t - sent) * 1000)
            except MenuTimeout:
                failed += 1
        time.sleep(0.3)
    return at_a, at_b, failed


def pick_station(items: list[MenuItem]) -> Optional[MenuItem]:
    """Of the first two stations named "Station" (addresses that fail at
    once, so that the tap is not timed with a stream's opening), one that
    is not playing."""
    stations = [it for it in items
                if ":play:" in it.icon_action and it.text.startswith("Station")][:2]
    idle = [it for it in stations if not it.get("icon").endswith("play_white.png")]
    return idle[0] if len(stations) == 2 and idle else None


def pick_power(items: list[MenuItem]) -> Optional[MenuItem]:
    rooms = [it for it in items if ":menu:join:" in it.icon_action or ":menu:leave:" in it.icon_action]
    return rooms[0] if rooms else None


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p * (len(ordered) - 1))))]


def show_ms(label: str, values: list[float]) -> str:
    if not values:
        return f"{label} none"
    return (f"{label} median {statistics.median(values):.1f} ms, p99 {percentile(values, 0.99):.1f}, "
            f"max {max(values):.1f} ({len(values)})")


def measure_taps(a: MenuClient, b: MenuClient, runs: int, where: str) -> None:
    kinds = [("station", WINDOW_PLAYING, pick_station, "icon",
              lambda it: (lambda v: v.endswith("play_white.png"))),
             ("power", WINDOW_ROOMS, pick_power, "icon",
              lambda it: (lambda v, old=it.get("icon"): v != old))]
    for name, window, pick, member, changed in kinds:
        if pick(a.items(window)) is None:
            print(f"tap      {where} {name:7}: no item to tap in window {window}")
            continue
        at_a, at_b, failed = tap_runs(a, b, runs, window, pick, member, changed)
        print(f"tap      {where} {name:7}: {show_ms('tapping client', at_a)}; "
              f"{show_ms('second client', at_b)}"
              + (f"; {failed} without the change within 5 s" if failed else ""))


# --------------------------------------------------------------------------
# Refresh


def refresh_once(client: MenuClient, windows: list[int], timeout: float = 15.0) -> Optional[float]:
    """Milliseconds from the empty line to the last of windows complete."""
    before = {n: client.window(n).prepares for n in windows}
    mark = client.mark()

    def done(c: MenuClient, n: int) -> bool:
        w = c.window(n)
        return w.prepares > before[n] and w.complete()
    sent = time.monotonic()
    client.refresh()
    try:
        client.wait_for(lambda c: all(done(c, n) for n in windows), timeout, "every window")
    except MenuTimeout:
        return None
    snaps, _ = client.published_since(mark)
    first: dict[int, float] = {}
    for w in snaps:
        if w.number in before and w.number not in first and w.prepares > before[w.number] \
                and w.complete():
            first[w.number] = w.published_at
    return (max(first.values()) - sent) * 1000


def refresh_all(clients: list[MenuClient], windows: list[int],
                timeout: float = 60.0) -> Optional[float]:
    """Milliseconds from an empty line at every client at once to the last
    client with every window complete."""
    before = [{n: c.window(n).prepares for n in windows} for c in clients]
    sent = time.monotonic()
    for c in clients:
        c.refresh()
    for c, counts in zip(clients, before):
        try:
            c.wait_for(lambda c, counts=counts: all(
                c.window(n).prepares > counts[n] and c.window(n).complete() for n in windows),
                max(0.1, sent + timeout - time.monotonic()), "every window")
        except MenuTimeout:
            return None
    return (time.monotonic() - sent) * 1000


def ring_full_reports(lan: VirtualLan) -> int:
    try:
        return (Path(lan.syslog_dir) / "syslog.log").read_text(errors="replace") \
            .count("transmit ring full")
    except OSError:
        return 0


def measure_refresh(client: MenuClient, windows: list[int], runs: int, where: str) -> None:
    times = [refresh_once(client, windows) for _ in range(runs)]
    good = [t for t in times if t is not None]
    print(f"refresh  {where}: windows {','.join(map(str, windows))}: {show_ms('all complete', good)}"
          + (f"; {len(times) - len(good)} not complete within 15 s" if len(good) < len(times) else ""))


# --------------------------------------------------------------------------
# Phases


def phase_taps(args: argparse.Namespace, settle: float) -> bool:
    with VirtualLan({"synology/arch": "x64"}, start=False) as lan:
        # Stations that fail at once: a tap changes the playing entry, and
        # nothing leaves the virtual LAN.
        seed_stations(lan, source_id(0), [station(f"Station {n}", dead_url(f"s{n}"))
                                          for n in range(1, 4)])
        start_server(lan)
        time.sleep(settle)
        start_sim(lan, args.devices, args.rooms, 3600)
        try:
            a, b = connect(lan, 0), connect(lan, 1)
        except OSError as e:
            print(f"no menu server to connect to: {e}")
            return False
        windows = settle_windows(a, args.devices * args.rooms)
        settle_windows(b, args.devices * args.rooms)
        print(f"         arch x64, {args.devices} devices x {args.rooms} rooms; "
              f"windows answering: {windows}")
        if not windows:
            print("no window answered: nothing to measure")
            return False
        measure_taps(a, b, args.runs, "quiet")
        measure_refresh(a, windows, args.runs, "quiet")
        print(f"         bad lines: {a.bad_count + b.bad_count}")
        return True


class LanOutput:
    """Counts the server's LAN datagrams by opcode, captured in the server
    namespace as they leave (any interface: the group, other devices and
    the server's own services by loopback)."""

    PACKET_OUTGOING = 4

    def __init__(self, lan: VirtualLan) -> None:
        self.counts: collections.Counter[int] = collections.Counter()
        # Menu packets by (opcode, window, request code).
        self.menus: collections.Counter[tuple[int, int, int]] = collections.Counter()
        self.lock = threading.Lock()
        # Every protocol: only such a socket also sees what is sent.
        self.sock = in_netns(lan.srv_ns, lambda: socket.socket(
            socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003)))
        lan.add_cleanup(self.sock.close)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self) -> None:
        while True:
            try:
                data, addr = self.sock.recvfrom(65536)
            except OSError:
                return
            if addr[1] != 0x0800 or addr[2] != self.PACKET_OUTGOING or len(data) < 20 \
                    or data[9] != 17:
                continue
            ihl = (data[0] & 15) * 4
            udp = data[ihl:]
            if len(udp) < 8 + HEADER_SIZE or int.from_bytes(udp[2:4], "big") != LAN_PORT \
                    or udp[8:16] != MAGIC:
                continue
            packet = udp[8:]
            opcode = int.from_bytes(packet[34:36], "big")
            with self.lock:
                self.counts[opcode] += 1
                if opcode in (OP_MENU_REQUEST, OP_MENU_ANSWER) and len(packet) >= 46:
                    window = int.from_bytes(packet[44:46], "big")
                    code = int.from_bytes(packet[46:48], "big") \
                        if opcode == OP_MENU_REQUEST and len(packet) >= 48 else 0
                    self.menus[(opcode, window, code)] += 1

    def snapshot(self) -> tuple[collections.Counter[int], collections.Counter[tuple[int, int, int]]]:
        with self.lock:
            return collections.Counter(self.counts), collections.Counter(self.menus)


def lan_figures(a: tuple, b: tuple, seconds: float) -> str:
    diff, menus = b[0] - a[0], b[1] - a[1]
    total = sum(diff.values())
    top = ", ".join(f"{opcode_name(op)} {n / seconds:.0f}" for op, n in diff.most_common(4))

    def menu(key: tuple[int, int, int]) -> str:
        opcode, window, code = key
        return (f"answers w{window}" if opcode == OP_MENU_ANSWER
                else f"requests w{window} code {code}")
    detail = ", ".join(f"{menu(k)} {n / seconds:.0f}" for k, n in menus.most_common(6))
    return (f"{total / seconds:.0f} datagrams/s (the ring sends at most 333, a repeated packet "
            f"three times): {top}" + (f"\n         menus: {detail}" if detail else ""))


def slow_tasks(ticks: Path) -> dict[tuple[str, int], tuple[int, str]]:
    """(kind, entry) -> (cycles, procedure) of the server's slow-tick profile;
    kind "task" for task procedures, "exec" for packet procedures."""
    out = {}
    try:
        lines = ticks.with_name(ticks.name + ".slow").read_text().splitlines()
    except OSError:
        return out
    for line in lines:
        parts = line.split()
        if len(parts) == 8 and parts[0] in ("task", "exec"):
            out[(parts[0], int(parts[1]))] = (int(parts[7]), parts[5])
    return out


def resolve(proc: str) -> str:
    """'file+0xoffset' as function and source file."""
    file, _, offset = proc.rpartition("+")
    try:
        # With inlining the outermost function (the last pair) is the procedure.
        lines = subprocess.run(["addr2line", "-i", "-f", "-C", "-e", file, offset],
                               capture_output=True, text=True, timeout=10).stdout.splitlines()
        name = lines[-2].replace("(anonymous namespace)::", "").split("(")[0]
        return f"{name} ({Path(lines[-1].split(':')[0]).name})"
    except (OSError, IndexError, subprocess.SubprocessError):
        return proc


def measure_window(lan: VirtualLan, pid: int, ticks: Path, out: LanOutput, window: float,
                   during: Callable[[], None]) -> tuple[str, str, float]:
    """(tick figures, LAN output figures, CPU fraction) over window seconds
    while during() is called about once a second."""
    cpu_ticks = ticks.with_name(ticks.name + ".cpu")
    before, lan_before = wait_rewrite(ticks), out.snapshot()
    cpu_before = histogram(cpu_ticks)
    slow_before = slow_tasks(ticks)
    started = time.monotonic()
    cpu0 = cpu_seconds(pid)
    while time.monotonic() - started < window:
        during()
    seconds = time.monotonic() - started
    cpu = (cpu_seconds(pid) - cpu0) / seconds
    lan_after = out.snapshot()
    after = wait_rewrite(ticks)
    # Wall time includes waits for a core on a loaded machine; the thread's
    # CPU time per tick is the server's own share.
    figures = (f"wall {tick_figures(before, after)}\n"
               f"         thread CPU {tick_figures(cpu_before, histogram(cpu_ticks))}")
    # Where the ticks over 0.3 ms of CPU time spent it, per task procedure
    # (the tasks of one procedure summed).
    for kind, label in (("task", "task procedure"), ("exec", "packet procedure")):
        spent: collections.Counter = collections.Counter()
        for entry, (cycles, proc) in slow_tasks(ticks).items():
            if entry[0] == kind:
                spent[proc] += cycles - slow_before.get(entry, (0, proc))[0]
        total = sum(spent.values())
        if total > 0:
            figures += (f"\n         ticks over 0.3 ms of CPU, by {label}: "
                        + ", ".join(f"{resolve(proc)} {100 * n / total:.0f} %"
                                    for proc, n in spent.most_common(5)))
    return figures, lan_figures(lan_before, lan_after, seconds), cpu


def phase_load(args: argparse.Namespace, settle: float, window: float, media: Path) -> None:
    ticks = media / "ticks.txt"
    os.environ["TAMBER_TICK_HISTOGRAM"] = str(ticks)
    try:
        with VirtualLan({"synology/arch": "max"}, start=False) as lan:
            ice = lan.partner(Icecast)
            radio = ice.source("/tamber.mp3", tune=two_tones(440, 1000))
            # Each room hears its source's first entry; the first source also
            # has the stations that the taps play, which fail at once.
            for i in range(PLAYING):
                extra = [station(f"Station {n}", dead_url(f"s{n}")) for n in (1, 2)] if i == 0 else []
                seed_stations(lan, source_id(i), [station("Icecast", radio.url)] + extra)
            pid = start_server(lan)
            out = LanOutput(lan)
            time.sleep(settle)
            idle_rss = rss_kib(pid)
            start_sim(lan, args.devices, args.rooms, 3600, args.churn)
            for i in range(PLAYING):
                lan.add_peer_address(room_ip(i))
            # One room per source: its requests start the source's station.
            rooms = [Room(lan, source_id(i).raw.hex(), source_group(i), ip=room_ip(i),
                          duration=3 * window + 120 + 20 * args.runs) for i in range(PLAYING)]
            time.sleep(10.0)
            print(f"load     arch max, {args.devices} devices x {args.rooms} rooms, "
                  f"{PLAYING} sources playing to a room each")
            tick, lan_out, cpu = measure_window(lan, pid, ticks, out, window,
                                                lambda: time.sleep(1.0))
            playing_rss = rss_kib(pid)
            print(f"ticks    no client: {tick}")
            print(f"lan out  no client: {lan_out}")

            clients = [connect(lan, n) for n in range(args.clients)]
            windows = settle_windows(clients[0], args.devices * args.rooms)
            full_before = ring_full_reports(lan)
            storm = refresh_all(clients, windows)
            print(f"refresh  {len(clients)} clients at once (as after a restart): "
                  + (f"every client complete after {storm:.0f} ms" if storm is not None
                     else "not every client complete within 60 s")
                  + f"; {ring_full_reports(lan) - full_before} transmit ring full reports")
            time.sleep(5.0)
            turn = 0

            def refresh_one() -> None:
                nonlocal turn
                clients[turn % len(clients)].refresh()
                turn += 1
                time.sleep(args.refresh_every)
            tick2, lan_out2, cpu2 = measure_window(lan, pid, ticks, out, window, refresh_one)
            clients_rss = rss_kib(pid)
            print(f"ticks    {len(clients)} clients, one refreshing every {args.refresh_every:g} s "
                  f"in turn; windows answering {windows}: {tick2}")
            print(f"lan out  {len(clients)} clients: {lan_out2}")
            print(f"memory   VmRSS idle {idle_rss / 1024:.1f} MiB, {PLAYING} playing "
                  f"{playing_rss / 1024:.1f} MiB, and {len(clients)} clients "
                  f"{clients_rss / 1024:.1f} MiB; CPU {cpu * 100:.1f} % of one core without "
                  f"clients, {cpu2 * 100:.1f} % with them")
            measure_taps(clients[0], clients[1], max(3, args.runs // 2), "loaded")
            measure_refresh(clients[0], windows, max(3, args.runs // 2), "loaded")
            sounded = 0
            for room in rooms:
                room.kill()
                try:
                    if room.wait().get("first_sound_ns"):
                        sounded += 1
                except Exception:   # a room that failed is counted, not fatal
                    pass
            print(f"         rooms that heard sound {sounded} of {PLAYING}; "
                  f"{ring_full_reports(lan)} transmit ring full reports in the syslog in all")
            bad = sum(c.bad_count for c in clients)
            print(f"         bad lines {bad}, keep-alive probes {sum(c.keep_alives for c in clients)}, "
                  f"clients closed by the server {sum(c.closed for c in clients)}, "
                  f"objects received {sum(c.received for c in clients)}")
            for c in clients:
                for raw in list(c.bad_lines)[:3]:
                    print(f"         BAD {c.name}: {raw[:160]!r}")
    finally:
        os.environ.pop("TAMBER_TICK_HISTOGRAM", None)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="short windows, few runs")
    ap.add_argument("--window", type=float, default=None, help="seconds of the tick window")
    ap.add_argument("--runs", type=int, default=None, help="taps and refreshes per kind")
    ap.add_argument("--clients", type=int, default=32, help="clients of the load (default 32)")
    ap.add_argument("--devices", type=int, default=10, help="simulated devices (default 10)")
    ap.add_argument("--rooms", type=int, default=4, help="rooms per device (default 4)")
    ap.add_argument("--churn", type=float, default=0.0,
                    help="churn events per second of the installation under load (default none)")
    ap.add_argument("--refresh-every", type=float, default=4.0,
                    help="seconds between refreshes of the load, one client each in turn "
                         "(default 4)")
    args = ap.parse_args()
    window = args.window or (10.0 if args.quick else 60.0)
    args.runs = args.runs or (5 if args.quick else 40)
    args.clients = max(2, min(args.clients, 32))
    settle = 3.0 if args.quick else 12.0
    if os.geteuid() != 0:
        print("menu_clients_bench.py needs root (network namespaces)", file=sys.stderr)
        return 1
    if not room_path().exists() or not (build_dir() / "tamber-server").exists():
        print(f"build tamber-server and tamber_room in {build_dir()} first", file=sys.stderr)
        return 1
    os.environ.setdefault("TAMBER_SERVER", str((build_dir() / "tamber-server").resolve()))
    print(f"menu clients bench: {os.cpu_count()} CPUs, tick window {window:.0f} s, "
          f"{args.runs} runs")
    if not phase_taps(args, settle):
        return 1
    media = Path(tempfile.mkdtemp(prefix="tamber-menu-bench-"))
    try:
        os.chmod(media, 0o755)
        phase_load(args, settle, window, media)
    finally:
        subprocess.run(["rm", "-rf", str(media)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
