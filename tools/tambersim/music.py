"""The music part: sources playing distinct tones, audio rooms listening to
them, station changes, and menu clients browsing.

    sources   the first 8 source services of the server, each with two
              stations in its radio list: a local file made by the ffmpeg
              tool and an icecast2 stream served in this namespace; every
              station plays its own pair of steady tones (left, right)
    rooms     room simulators (tamber_room) on addresses of their own, a
              few per source, asking for its stream with receive-side loss
              and logging the tones they hear (--tones)
    changes   every --change-every seconds each source (staggered) is told
              to play its other station; the rooms' tone logs tell when
              the change was heard, whether a local file ran dry meanwhile
              and whether a room ever heard another source's tones
    menus     menu clients over TCP (port 11224) and over the web
              listener's WebSocket, each on an address of its own, that
              refresh, page and tap rooms and sources every --browse-every
              seconds; every line they read must be one whole JSON object

Sources are set up before the devices boot; the rooms and clients run
through the main phase and the settle phase; the report is made after it.
"""

from __future__ import annotations

import collections
import json
import shutil
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Optional

from tamberlan import CLASS_SOURCE, OP_STATUS_ANSWER, IFNAME, Packet, TbId, action, status_request
from tamberlan.actions import KIND_REPLY
from tamberlan.menu_client import MenuClient, check_reachable
from tamberlan.radio import Icecast, two_tones, write_station_list
from tamberlan.web_client import WebMenuClient

from .core import log

if TYPE_CHECKING:
    from .sim import Sim

SOURCES = 8
TONE_WINDOW = 0.1          # seconds per line of a room's tone log
TONE_TOLERANCE = 0.014     # a window matches a station within 1.4 % on both channels
PACKET_FRAMES = 300
CHANGE_MARGIN = 8.0        # no station change this close to the rooms' end
ROOM_BASE = 10             # audio rooms on 10.213.0.10 ...
CLIENT_BASE = 100          # menu clients on 10.213.0.100 ...


def file_format(k: int) -> tuple[int, str, list[str]]:
    """Station k's file: MP3 at 44.1 kHz or FLAC at 48 kHz, every other one."""
    return ((44100, "mp3", ["-c:a", "libmp3lame", "-b:a", "128k"]) if k % 4 == 0
            else (48000, "flac", ["-c:a", "flac"]))


def station_tones(k: int) -> tuple[int, int]:
    """Station k's tones (left, right), k < 16: each channel at least 2.8 %
    from every other station's, the right ones in shuffled order, so that a
    window holding the end of one station and the start of another (whose
    crossings average the two) does not pass for a third station."""
    return 1500 + 100 * k, 3000 + 150 * ((5 * k + 3) % 16)


@dataclass
class Station:
    k: int                   # the tone pair
    number: int              # 1-based entry in the source's radio list
    name: str
    url: str
    kind: str                # "file" or "radio"
    rate: int = 44100        # sample rate, Hz


@dataclass
class Change:
    source: int
    station: Station
    queued: float            # monotonic time the panel was given the action
    initial: bool = False
    left: Optional[float] = None   # ... and when its first copy left the panel
    rate_change: bool = False      # the other station has another sample rate

    @property
    def sent(self) -> float:
        return self.left if self.left is not None else self.queued


@dataclass
class AudioRoom:
    index: int
    source: int
    ip: str
    dir: Path
    proc: Optional[subprocess.Popen] = None
    report: dict = field(default_factory=dict)

    @property
    def report_path(self) -> Path:
        return self.dir / f"room{self.index}.json"

    @property
    def tones_path(self) -> Path:
        return self.dir / f"room{self.index}.tones"


def _address(base: str, offset: int) -> str:
    a, b, c, _ = base.split(".")
    return f"{a}.{b}.{c}.{offset}"


class Music:
    def __init__(self, sim: "Sim") -> None:
        self.sim = sim
        self.core = sim.core
        self.args = sim.args
        self.dir = Path(tempfile.mkdtemp(prefix="tamber-music-"))
        self.dir.chmod(0o755)
        self.icecast: Optional[Icecast] = None
        self.stations: list[list[Station]] = []
        self.playing: list[Optional[Station]] = [None] * SOURCES
        self.changes: list[Change] = []
        self.rooms: list[AudioRoom] = []
        self.clients: list[MenuClient] = []
        self.client_errors: list[str] = []
        self.browse_steps = 0
        self.addresses: list[str] = []
        self.status_info: dict[bytes, str] = {}
        self.running = False
        self.started = 0.0
        self.rooms_end = 0.0
        self.core.on(OP_STATUS_ANSWER, self.on_status)

    # ---- set-up

    def source_id(self, i: int) -> TbId:
        return self.sim.server.id.service(CLASS_SOURCE, i)

    def source_group(self, i: int) -> str:
        _, _, c, d = self.core.server_ip.split(".")
        return f"236.{240 | i}.{c}.{d}"

    def add_address(self, ip: str) -> None:
        subprocess.run(["ip", "addr", "add", f"{ip}/24", "dev", IFNAME], check=True,
                       capture_output=True)
        self.addresses.append(ip)

    def make_file(self, k: int, seconds: float) -> str:
        """A local file of station k's tones: MP3 at 44.1 kHz or FLAC at
        48 kHz, every other one."""
        left, right = station_tones(k)
        rate, ext, codec = file_format(k)
        path = self.dir / f"tone{k}.{ext}"
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                        "-i", two_tones(left, right).lavfi(rate, seconds), "-ac", "2", *codec, str(path)],
                       check=True)
        path.chmod(0o644)
        return str(path)

    def seed(self, i: int, stations: list[Station]) -> None:
        """The source's radio list in its stored manifest; the store takes
        the edited file and commits it to the running source."""
        write_station_list(Path(self.args.manifest_dir) / f"{self.source_id(i).text}.kst",
                           [{"name": s.name, "url": s.url, "cover": ""} for s in stations])

    def prepare(self) -> None:
        """Files, icecast2 with a mount per source, the radio lists, the
        addresses of the rooms and clients."""
        args = self.args
        # Long enough that no file ends before the next change, nor the
        # last one before the rooms do: the playlist would move on to the
        # other station. The first changes are staggered, so a source's
        # first station plays for up to two periods.
        file_seconds = 2 * args.change_every + args.settle + 60.0
        self.icecast = Icecast(None, ip=self.core.ip).start()
        for i in range(SOURCES):
            k_file, k_radio = 2 * i, 2 * i + 1
            radio = self.icecast.source(f"/tone{k_radio}.mp3", tune=two_tones(*station_tones(k_radio)),
                                        name=f"Tone {k_radio}")
            stations = [Station(k_file, 1, f"File {i}", self.make_file(k_file, file_seconds), "file",
                                file_format(k_file)[0]),
                        Station(k_radio, 2, f"Radio {i}", radio.url, "radio", 44100)]
            self.stations.append(stations)
            self.seed(i, stations)
        for n in range(args.audio_rooms):
            ip = _address(self.core.ip, ROOM_BASE + n)
            self.add_address(ip)
            self.rooms.append(AudioRoom(n, n % SOURCES, ip, self.dir))
        for n in range(args.menu_clients + args.web_clients):
            self.add_address(_address(self.core.ip, CLIENT_BASE + n))
        log(f"music: {SOURCES} sources with a file and a stream each, {len(self.rooms)} rooms, "
            f"{args.menu_clients} + {args.web_clients} menu clients")

    # ---- the sources' status (the current station is its info)

    def on_status(self, p: Packet) -> Optional[bool]:
        s = p.body
        if s.kind == KIND_REPLY:
            return None
        fields = s.fields
        if fields[1:2] == ["status"]:
            for f in fields[2:]:
                name, eq, value = f.partition("=")
                if eq and name == "info":
                    self.status_info[s.id.raw] = value
        return None

    def act(self, i: int, text: str, on_sent: Optional[Callable[[float], None]] = None) -> None:
        panel = self.sim.installation.panel
        for piece in text.split(";"):
            self.core.queue(panel, action(self.source_id(i), piece, sender=panel.id), on_sent=on_sent)

    def play(self, i: int, station: Station) -> None:
        # A change counts from when its action left the panel: the panel
        # sends one datagram a tick, and what it had queued before is not
        # the server's time.
        change = Change(i, station, time.monotonic(),
                        rate_change=station.rate != self.playing[i].rate)
        self.changes.append(change)
        self.act(i, f"play:{station.number}", on_sent=lambda t: setattr(change, "left", t))
        self.playing[i] = station

    # ---- the run

    def start(self, seconds: float) -> None:
        """Rooms for seconds, the first station of every source, the
        station changes and the menu clients."""
        args, core = self.args, self.core
        self.running = True
        self.started = time.monotonic()
        self.rooms_end = self.started + seconds
        for r in self.rooms:
            cmd = [args.room_binary, "--server", core.server_ip, "--service-id",
                   self.source_id(r.source).raw.hex(), "--group", self.source_group(r.source),
                   "--address", r.ip, "--duration", f"{seconds:.1f}", "--drop", str(args.room_drop),
                   "--seed", str(1000 + r.index), "--report", str(r.report_path),
                   "--tones", str(r.tones_path), "--tone-window", str(TONE_WINDOW)]
            with open(r.dir / f"room{r.index}.err", "wb") as err:
                r.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        panel = self.sim.installation.panel
        if panel is None or panel.state != "up":
            core.run_until(lambda: panel is not None and panel.state == "up", 20)
        # The radio list first, then the file station; the status shows
        # it once the edited lists are committed.
        for i in range(SOURCES):
            self.act(i, "stream:radio")
        waiting = set(range(SOURCES))
        deadline = time.monotonic() + 60
        while waiting and time.monotonic() < deadline and not core.stop_requested:
            for i in sorted(waiting):
                self.act(i, "play:1")
                core.queue(panel, status_request(self.source_id(i)))
            core.run_until(lambda: all(self.status_info.get(self.source_id(i).raw) == self.stations[i][0].name
                                       for i in waiting), 3)
            waiting = {i for i in waiting
                       if self.status_info.get(self.source_id(i).raw) != self.stations[i][0].name}
        if waiting:
            log(f"music: sources {sorted(waiting)} never showed their first station")
        # A play action still on its way restarts the file; what the rooms
        # hear counts from after that.
        core.run_for(3.0)
        for i in range(SOURCES):
            self.playing[i] = self.stations[i][0]
            self.changes.append(Change(i, self.stations[i][0], time.monotonic(), initial=True))
        # Changes staggered over the period; none so late that the rooms
        # could not hear it.
        period = args.change_every
        for i in range(SOURCES):
            self.schedule_change(i, period * (1 + i / SOURCES))
        self.connect_clients()

    def schedule_change(self, i: int, delay: float) -> None:
        def change() -> None:
            if not self.running or time.monotonic() > self.rooms_end - CHANGE_MARGIN:
                return
            current = self.playing[i]
            self.play(i, self.stations[i][1] if current is self.stations[i][0] else self.stations[i][0])
            self.schedule_change(i, self.args.change_every)
        self.core.at(delay, change)

    def stop_changes(self) -> None:
        self.running = False

    # ---- menu clients

    def connect_clients(self) -> None:
        args, server = self.args, self.core.server_ip
        for n in range(args.menu_clients + args.web_clients):
            ip = _address(self.core.ip, CLIENT_BASE + n)
            web = n >= args.menu_clients
            cls = WebMenuClient if web else MenuClient
            client = cls(server, source=ip, name=f"{'web' if web else 'menu'} client {n}")
            # A soak keeps no long history: the counts are what it reports.
            client.log = collections.deque(maxlen=200)
            client.snapshots = collections.deque(maxlen=20)
            try:
                client.attach(self.client_socket(ip, server, client.port))
                client.refresh()
            except (OSError, ConnectionError) as e:
                self.client_errors.append(f"{client.name}: {e}")
                continue
            self.clients.append(client)
            self.core.at(self.sim.rng.uniform(0.5, args.browse_every),
                         lambda c=client: self.browse(c))

    @staticmethod
    def client_socket(ip: str, server: str, port: int) -> socket.socket:
        """A connection from ip with a receive buffer that holds a few
        seconds of menus: the clients share one Python process, whose
        readers may stall for a moment on a busy machine, and the server
        ends a connection that stops reading."""
        check_reachable(server)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 4 << 20)
        except OSError:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sock.settimeout(20.0)
        try:
            sock.bind((ip, 0))
            sock.connect((server, port))
        except OSError:
            sock.close()
            raise
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    def browse(self, client: MenuClient) -> None:
        """One step of a user at the screen: show everything again, open
        a room or a source, or page through the rooms."""
        if not self.running or client.closed:
            return
        rng = self.sim.rng
        items = [it for w in range(9) for it in client.items(w)]
        rooms = [it for it in items if "menu:room:" in it.action]
        sources = [it for it in items if "menu:browse:" in it.action]
        choice = rng.random()
        try:
            if choice < 0.2 or not items:
                client.refresh()
            elif choice < 0.5 and rooms:
                client.tap(rng.choice(rooms))
            elif choice < 0.8 and sources:
                client.tap(rng.choice(sources))
            else:
                count = client.window(1).item_count
                client.page(1, rng.randrange(max(1, (count + 99) // 100)) * 100)
            self.browse_steps += 1
        except OSError as e:
            self.client_errors.append(f"{client.name}: {e}")
        self.core.at(self.args.browse_every * rng.uniform(0.5, 1.5), lambda: self.browse(client))

    # ---- the end

    def finish(self, timeout: float = 60.0) -> None:
        """Waits for the rooms to end (stops them when the run was cut
        short), closes the clients and icecast2."""
        self.running = False
        deadline = time.monotonic() + (1.0 if self.core.stop_requested else timeout)
        for r in self.rooms:
            if r.proc is None:
                continue
            try:
                r.proc.wait(timeout=max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                r.proc.terminate()
                r.proc.wait(timeout=10)
            try:
                r.report = json.loads(r.report_path.read_text())
            except (OSError, ValueError) as e:
                err = (r.dir / f"room{r.index}.err").read_text(errors="replace")
                r.report = {"error": f"no report ({r.proc.returncode}): {e}; {err[-500:]}"}
        self.client_summary = self.menu_summary()
        for c in self.clients:
            c.close()
        if self.icecast is not None:
            self.icecast.close()

    def close(self) -> None:
        for r in self.rooms:
            if r.proc is not None and r.proc.poll() is None:
                r.proc.terminate()
                try:
                    r.proc.wait(5)
                except subprocess.TimeoutExpired:
                    r.proc.kill()
                    r.proc.wait()
        for c in self.clients:
            c.close()
        if self.icecast is not None:
            self.icecast.close()
        for ip in self.addresses:
            subprocess.run(["ip", "addr", "del", f"{ip}/24", "dev", IFNAME], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def menu_summary(self) -> dict:
        out: dict[str, Any] = {"clients": len(self.clients), "connect_errors": self.client_errors[:10],
                               "browse_steps": self.browse_steps, "objects": 0, "bad_lines": 0,
                               "closed": 0, "lf_messages": 0, "bytes": 0, "examples": []}
        for c in self.clients:
            out["objects"] += c.received
            out["bad_lines"] += c.bad_count
            out["bytes"] += c.bytes_received
            out["closed"] += 1 if c.closed else 0
            out["lf_messages"] += getattr(c, "lf_messages", 0)
            out["examples"] += [line[:200].decode("utf-8", "replace") for line in list(c.bad_lines)[:2]]
        out["examples"] = out["examples"][:5]
        out["closed_clients"] = [{"name": c.name, "objects": c.received, "error": c.error,
                                  "close_code": getattr(c, "close_code", None)} for c in self.clients if c.closed]
        out["objects_per_client_min"] = min((c.received for c in self.clients), default=0)
        return out

    # ---- what the rooms heard

    def classify(self, h0: float, h1: float) -> Optional[int]:
        """The station whose tones these are (wire order: right, then
        left): the nearest on both channels, each within the tolerance."""
        if h0 <= 0 or h1 <= 0:
            return None
        ks = [s.k for stations in self.stations for s in stations]
        by_left = min(ks, key=lambda k: abs(h1 - station_tones(k)[0]))
        by_right = min(ks, key=lambda k: abs(h0 - station_tones(k)[1]))
        left, right = station_tones(by_left)
        if by_left != by_right or abs(h1 - left) > TONE_TOLERANCE * left \
                or abs(h0 - right) > TONE_TOLERANCE * right:
            return None
        return by_left

    def read_tones(self, r: AudioRoom) -> list[tuple[float, int, int, Optional[int], float, float]]:
        out = []
        try:
            lines = r.tones_path.read_text().splitlines()
        except OSError:
            return out
        for line in lines:
            parts = line.split()
            if len(parts) != 5 or line.startswith("#"):
                continue
            h0, h1 = float(parts[3]), float(parts[4])
            out.append((int(parts[0]) / 1e9, int(parts[1]), int(parts[2]), self.classify(h0, h1), h0, h1))
        return out

    def room_result(self, r: AudioRoom) -> dict:
        rep = r.report
        windows = self.read_tones(r)
        own = {s.k: s for s in self.stations[r.source]}
        changes = [c for c in self.changes if c.source == r.source]
        result: dict[str, Any] = {"room": r.index, "source": r.source, "ip": r.ip}
        if "error" in rep:
            result["error"] = rep["error"]
            return result
        positions = rep.get("frames_written", 0) // PACKET_FRAMES
        unrecovered = rep.get("unrecovered", 0)
        result.update(positions=positions, unrecovered=unrecovered,
                      delivered=(1 - unrecovered / positions) if positions else 0.0,
                      dropped_stream=rep.get("dropped_stream", 0), recovered=rep.get("recovered", 0),
                      restarts=rep.get("restarts", 0), rate_error_ppm=rep.get("rate_error_ppm"),
                      jitter_us=rep.get("jitter_us"), sample_rates=rep.get("sample_rates"),
                      windows=len(windows))
        # A window that mixes two stations may pass for a third; what counts
        # is heard over two windows in a row.
        steady = [a[3] for a, b in zip(windows, windows[1:]) if a[3] == b[3]]
        result["foreign_windows"] = sum(1 for k in steady if k is not None and k not in own)
        heard, unheard, stray = [], [], 0
        events: list[dict] = []
        latencies: list[tuple[str, float]] = []
        underrun_packets = underrun_runs = 0
        radio_silent = 0
        for n, c in enumerate(changes):
            end = changes[n + 1].sent if n + 1 < len(changes) else float("inf")
            span = [w for w in windows if c.sent <= w[0] < end]
            first = next((j for j, w in enumerate(span) if w[3] == c.station.k), None)
            if first is None:
                # What was heard instead: the commonest tones (hertz in tens).
                common = collections.Counter((round(w[5], -1), round(w[4], -1)) for w in span).most_common(3)
                unheard.append({"sent": round(c.sent - self.started, 2), "station": c.station.name,
                                "expected": station_tones(c.station.k), "heard": common})
                continue
            if not c.initial:
                heard.append(span[first][0] - c.sent)
                latencies.append((c.station.kind, round(span[first][0] - c.sent, 3), c.rate_change))
            # After the change is heard: the other station never again, and
            # (a local file) no packet of silence before the next change.
            steady = span[first + 1:-1]
            strays = [a for a, b in zip(steady, steady[1:])
                      if a[3] is not None and a[3] == b[3] and a[3] != c.station.k]
            stray += len(strays)
            silent = [w[2] for w in steady]
            runs = [steady[j][0] for j, n in enumerate(silent) if n and (j == 0 or not silent[j - 1])]
            if c.station.kind == "file":
                underrun_packets += sum(silent)
                underrun_runs += len(runs)
            else:
                radio_silent += sum(silent)
            # When, in seconds from the start of the music, for a look at the
            # server's log of the same moment.
            if strays or runs:
                events.append({"change_at": round(c.sent - self.started, 2), "to": c.station.name,
                               "heard_at": round(span[first][0] - self.started, 2),
                               "other_station_at": [round(w[0] - self.started, 2) for w in strays][:20],
                               "silence_at": [round(t - self.started, 2) for t in runs][:20],
                               "silent_packets": sum(silent)})
        result.update(changes=len([c for c in changes if not c.initial]), heard=len(heard),
                      unheard=unheard, change_latency_max=round(max(heard), 3) if heard else None,
                      change_latency_median=round(sorted(heard)[len(heard) // 2], 3) if heard else None,
                      latencies=latencies, stray_windows=stray, file_underrun_packets=underrun_packets,
                      file_underruns=underrun_runs, radio_silent_packets=radio_silent, events=events)
        return result

    @staticmethod
    def spread(values: list[float]) -> Optional[list[float]]:
        return [sorted(values)[len(values) // 2], max(values)] if values else None

    def summary(self) -> dict:
        rooms = [self.room_result(r) for r in self.rooms]
        ok_rooms = [r for r in rooms if "error" not in r]
        latencies = [r["change_latency_max"] for r in ok_rooms if r.get("change_latency_max") is not None]
        jitter = [r["jitter_us"]["p99_9"] for r in ok_rooms if r.get("jitter_us")]
        ppm = [r["rate_error_ppm"] for r in ok_rooms if r.get("rate_error_ppm") is not None]
        return {
            "sources": SOURCES,
            "stations": [[{"name": s.name, "kind": s.kind, "tones": station_tones(s.k)} for s in st]
                         for st in self.stations],
            "station_changes": sum(1 for c in self.changes if not c.initial),
            "rooms": rooms,
            "room_errors": [r for r in rooms if "error" in r],
            "delivered_min": min((r["delivered"] for r in ok_rooms), default=0.0),
            "changes_heard": sum(r["heard"] for r in ok_rooms),
            "changes_expected": sum(r["changes"] for r in ok_rooms),
            "changes_unheard": sum(len(r["unheard"]) for r in ok_rooms),
            "change_latency_max": max(latencies, default=None),
            "changes_within_1s": sum(1 for r in ok_rooms for _, t, _ in r["latencies"] if t <= 1.0),
            # Seconds from the play action to the first tone window of the
            # new station, by the kind of station changed to and by whether
            # the sample rate changes (the player sends 0.5 s of silence
            # then): median, max.
            "change_latency_by_kind": {kind: self.spread([t for r in ok_rooms for k, t, _ in r["latencies"]
                                                          if k == kind]) for kind in ("file", "radio")},
            "change_latency_by_rate": {
                key: self.spread([t for r in ok_rooms for _, t, rc in r["latencies"] if rc == flag])
                for key, flag in (("same_rate", False), ("rate_change", True))},
            # Seconds the panel held the actions before they left: the
            # simulator's, not the server's.
            "change_queue_lag": self.spread([c.left - c.queued for c in self.changes
                                             if not c.initial and c.left is not None]),
            "file_underruns": sum(r["file_underruns"] for r in ok_rooms),
            "file_underrun_packets": sum(r["file_underrun_packets"] for r in ok_rooms),
            "radio_silent_packets": sum(r["radio_silent_packets"] for r in ok_rooms),
            "foreign_windows": sum(r["foreign_windows"] for r in ok_rooms),
            "stray_windows": sum(r["stray_windows"] for r in ok_rooms),
            "rate_error_ppm": [min(ppm), max(ppm)] if ppm else None,
            "jitter_p99_9_us_max": max(jitter, default=None),
            "menus": getattr(self, "client_summary", self.menu_summary()),
        }
