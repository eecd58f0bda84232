"""Audio test kit: room simulators (tamber_room) in the peer namespace, a
stand-in transmitter in Python for testing the room simulator itself, and
the PCM helpers (WAV reading, tone frequency, alignment with the ffmpeg
tool's decode). Shared by test_audio.py, test_sources.py and the benches.
"""

from __future__ import annotations

import array
import json
import math
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import wave
from pathlib import Path
from typing import Any, Callable, Optional, Sequence

from lanpeer import REPO, VirtualLan, scaled
from tamberlan import (AUDIO_PORT, OP_AUDIO_REQUEST, SERVER_IP, DecodeError,
                       TbId, audio_stream, decode, frames_pcm)
from tamberlan.audio import AUDIO_FRAMES, AUDIO_STOP_MS


def build_dir() -> Path:
    return Path(os.environ.get("TAMBER_BUILD_DIR") or REPO / "build")


def room_path() -> Path:
    return build_dir() / "tamber_room"


def have_tools(*names: str) -> bool:
    return all(shutil.which(n) for n in names)


# --------------------------------------------------------------------------
# Room simulators

class Room:
    """tamber_room in the peer namespace for one stream; the report is read
    when it ends (`wait()`), the WAV (if asked) stays in `wav`."""

    def __init__(self, lan: VirtualLan, service: str, group: str, *, ip: str,
                 duration: float, wav: bool = False, args: Sequence[str] = (),
                 server: str = SERVER_IP) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="tamber-room-"))
        lan.add_cleanup(lambda: shutil.rmtree(self.dir, ignore_errors=True))
        self.report_path = self.dir / "report.json"
        self.wav = self.dir / "room.wav" if wav else None
        cmd = [str(room_path()), "--server", server, "--service-id", service, "--group", group,
               "--address", ip, "--duration", str(duration), "--report", str(self.report_path)]
        if self.wav:
            cmd += ["--wav", str(self.wav)]
        cmd += list(args)
        self.duration = duration
        self.proc = subprocess.Popen(["ip", "netns", "exec", lan.peer_ns, *cmd],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lan.add_cleanup(self.kill)
        self.report: Optional[dict[str, Any]] = None

    def wait(self) -> dict[str, Any]:
        out, err = self.proc.communicate(timeout=scaled(self.duration + 20))
        if self.proc.returncode != 0:
            raise AssertionError(f"tamber_room exited with {self.proc.returncode}: {err}")
        self.report = json.loads(self.report_path.read_text())
        self.report["_stderr"] = err
        return self.report

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# --------------------------------------------------------------------------
# A stand-in transmitter (for the room simulator's own tests)

def counter_frames(packet: int) -> list[tuple[int, int]]:
    """The frames of packet n: a running counter (wrapping as 16-bit) first,
    its complement second, so that order, gaps and repeats show."""
    out = []
    for i in range(AUDIO_FRAMES):
        v = (packet * AUDIO_FRAMES + i) & 0xFFFF
        v = v - 0x10000 if v >= 0x8000 else v
        out.append((v, ~v))
    return out


def sine_frames(first_hz: float, second_hz: float, rate: int,
                amplitude: int = 10000) -> Callable[[int], list[tuple[int, int]]]:
    """The frames of packet n of a steady sine per channel."""
    def frames(packet: int) -> list[tuple[int, int]]:
        start = packet * AUDIO_FRAMES
        return [(round(amplitude * math.sin(2 * math.pi * first_hz * (start + i) / rate)),
                 round(amplitude * math.sin(2 * math.pi * second_hz * (start + i) / rate)))
                for i in range(AUDIO_FRAMES)]
    return frames


class StandInTransmitter:
    """A transmitter in Python in the server namespace: sends the counter
    PCM (or the frames of `frames`) to the group every 300 frames while requests arrive (stops 2400 ms
    after the last one), resends asked slots (to the group when two
    addresses asked for the same slot), sets the request flag in the first
    packet after a request. Not the server's code: a reference for testing
    the room simulator."""

    def __init__(self, lan: VirtualLan, service: TbId, group: str, rate: int = 48000,
                 frames: Callable[[int], list[tuple[int, int]]] = counter_frames) -> None:
        self.service, self.group, self.rate = service, group, rate
        self.frames = frames
        self.sock = lan.server_udp(AUDIO_PORT)
        self.sock.setblocking(False)
        self.sent: dict[int, bytes] = {}
        self.counter = 0
        self.active_until = 0.0
        self.flag = 0
        self.requests = 0
        self.resends = 0
        self._queue: list[list] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        lan.add_cleanup(self.close)
        self._thread.start()

    def _packet(self, n: int) -> bytes:
        return audio_stream(self.service, n & 0xFF, frames_pcm(self.frames(n)),
                            rate=self.rate).encode()

    def _send(self, data: bytes, ip: str, insert: bool) -> None:
        data = bytearray(data)
        data[35] = 7 if insert else 6
        data[43] = self.flag
        self.flag = 0
        self.sock.sendto(bytes(data), (ip, AUDIO_PORT))

    def _handle(self, data: bytes) -> None:
        try:
            p = decode(data)
        except DecodeError:
            return
        if p.opcode != OP_AUDIO_REQUEST or p.dest != self.service:
            return
        try:
            body = p.body
        except DecodeError:
            return
        self.requests += 1
        self.active_until = time.monotonic() + AUDIO_STOP_MS / 1000
        self.flag = 1
        for slot in body.slots:
            if slot > 255:
                continue
            same = [e for e in self._queue if e[0] == slot]
            if same:
                if same[0][1] != body.reply_ip:
                    same[0][1] = self.group
            elif len(self._queue) < 16:
                self._queue.append([slot, body.reply_ip])

    def _run(self) -> None:
        period = AUDIO_FRAMES / self.rate
        deadline = time.monotonic()
        while not self._stop.is_set():
            r, _, _ = select.select([self.sock], [], [], max(0.0, deadline - time.monotonic()))
            if r:
                while True:
                    try:
                        self._handle(self.sock.recv(2048))
                    except BlockingIOError:
                        break
            active = time.monotonic() < self.active_until
            while active and self._queue:
                slot, ip = self._queue.pop(0)
                if slot in self.sent:
                    self.resends += 1
                    self._send(self.sent[slot], ip, True)
            if time.monotonic() >= deadline:
                deadline += period
                if active:
                    data = self._packet(self.counter)
                    self.sent[self.counter & 0xFF] = data
                    self._send(data, self.group, False)
                    self.counter += 1
                else:
                    self.counter = 0
                    deadline = time.monotonic() + period

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)


# --------------------------------------------------------------------------
# PCM helpers

def read_wav(path: Path) -> tuple[int, array.array]:
    """(rate, interleaved 16-bit samples) of a 16-bit stereo WAV."""
    with wave.open(str(path), "rb") as w:
        assert w.getnchannels() == 2 and w.getsampwidth() == 2
        samples = array.array("h")
        samples.frombytes(w.readframes(w.getnframes()))
        if sys.byteorder != "little":
            samples.byteswap()
        return w.getframerate(), samples


def tool_decode(path: str, rate: int) -> array.array:
    """The ffmpeg tool's own decode: 16-bit stereo at rate, left first."""
    run = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path,
                          "-f", "s16le", "-ac", "2", "-ar", str(rate), "-"],
                         capture_output=True, check=True)
    samples = array.array("h")
    samples.frombytes(run.stdout[:len(run.stdout) // 2 * 2])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def make_media(directory: Path, name: str, lavfi: Sequence[str], codec: Sequence[str]) -> str:
    path = directory / name
    if not path.exists():
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *lavfi,
                        *codec, str(path)], check=True)
    return str(path)


def tones_lavfi(rate: int, seconds: float, left: int = 440, right: int = 1000) -> list[str]:
    """A stereo file: one sine on the left, another on the right."""
    return ["-f", "lavfi", "-i", f"sine=frequency={left}:sample_rate={rate}:duration={seconds}",
            "-f", "lavfi", "-i", f"sine=frequency={right}:sample_rate={rate}:duration={seconds}",
            "-filter_complex", "[0:a][1:a]join=inputs=2:channel_layout=stereo[a]", "-map", "[a]"]


def tone_hz(samples: Sequence[int], rate: int) -> float:
    """The frequency of a steady tone from its rising zero crossings."""
    rising = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    if len(rising) < 2:
        return 0.0
    return (len(rising) - 1) * rate / (rising[-1] - rising[0])


def first_sound(samples: Sequence[int], threshold: int = 0) -> int:
    for i, v in enumerate(samples):
        if abs(v) > threshold:
            return i
    return -1


def align(ours: Sequence[int], reference: Sequence[int], *, search: int = 4000,
          length: int = 4000) -> tuple[int, int]:
    """Offset of reference (interleaved stereo) in ours: starting from where
    each first sounds, the frame shift within +-search samples that gives
    the smallest sum of differences over `length` samples (a cross-check
    by least differences, exact when both are sample-exact). Returns
    (offset in ours of reference[0], the largest difference there)."""
    start_ours = first_sound(ours)
    start_ref = first_sound(reference)
    if start_ours < 0 or start_ref < 0:
        return -1, 1 << 16
    start_ours -= start_ours % 2
    start_ref -= start_ref % 2
    ref = reference[start_ref:start_ref + min(length, 400)]
    best = (1 << 62, 0)
    for shift in range(-search, search + 1, 2):
        at = start_ours + shift
        if at < 0 or at + len(ref) > len(ours):
            continue
        window = ours[at:at + len(ref)]
        cost = sum(abs(a - b) for a, b in zip(window, ref))
        if cost < best[0]:
            best = (cost, at)
            if cost == 0:
                break
    offset = best[1] - start_ref
    n = min(len(reference), len(ours) - offset)
    worst = max((abs(ours[offset + i] - reference[i]) for i in range(max(0, -offset), n)),
                default=1 << 16)
    return offset, worst


def without_silent_frames(samples: Sequence[int]) -> array.array:
    """The interleaved stereo samples without the frames where both are 0:
    what an output that ran dry put in between (a short underrun on a busy
    machine delays the audio, it loses none) goes, and the audio around it
    compares as one piece."""
    out = array.array("h")
    for i in range(0, len(samples) - 1, 2):
        if samples[i] or samples[i + 1]:
            out.append(samples[i])
            out.append(samples[i + 1])
    return out


def swap_pairs(samples: Sequence[int]) -> array.array:
    out = array.array("h", samples)
    out[0::2], out[1::2] = array.array("h", samples[1::2]), array.array("h", samples[0::2])
    return out
