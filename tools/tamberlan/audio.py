"""Audio packets on UDP port 11248: request (5), stream (6), insert (7).

Request: reply address (IPv4, 4 bytes), count n (u16 BE), n slot numbers
(u16 BE each); destination id = the source service whose stream is wanted.
Every request keeps the stream going for 2400 ms, even one with n = 0;
slot numbers above 255 are ignored by the transmitter.

Stream and insert (exactly 1248 bytes, to the broadcast id, sequence number
0): sample rate (u32 BE, Hz), latency (u16 BE), mute (u8), request flag
(u8), gain (s16 BE, dB), slot number (u16 BE, 0..255, wrapping), then 300
frames of 16-bit little-endian PCM, each frame the source's right channel
first and its left channel second. An insert is the resend of one slot.

The stream of source service S hosted on a.b.c.d goes to the group
236.(240 | index of S).c.d.
"""

from __future__ import annotations

import array
import dataclasses
import struct
import sys
from typing import ClassVar, Optional, Sequence

from .ids import BROADCAST_ID, TbId
from .packet import (OP_AUDIO_INSERT, OP_AUDIO_REQUEST, OP_AUDIO_STREAM, DecodeError, Message,
                     Packet, ip_bytes, ip_text, message)

__all__ = ["AUDIO_PACKET_SIZE", "AUDIO_FRAMES", "AUDIO_PCM_SIZE", "AUDIO_SLOTS",
           "AUDIO_STOP_MS", "AudioRequest", "AudioStream", "AudioInsert", "audio_request",
           "audio_stream", "audio_insert", "stream_group", "pcm_frames", "frames_pcm"]

AUDIO_PACKET_SIZE = 1248
AUDIO_FRAMES = 300
AUDIO_PCM_SIZE = AUDIO_FRAMES * 4
AUDIO_SLOTS = 256
AUDIO_STOP_MS = 2400             # a stream nobody asks for stops this long after the last request
_FIELDS = struct.Struct(">IHBBhH")
_PAYLOAD_SIZE = AUDIO_PACKET_SIZE - 36
assert _FIELDS.size + AUDIO_PCM_SIZE == _PAYLOAD_SIZE


@message
@dataclasses.dataclass
class AudioRequest(Message):
    OPCODE: ClassVar[int] = OP_AUDIO_REQUEST

    reply_ip: str
    slots: list[int] = dataclasses.field(default_factory=list)

    def encode(self, *, count: Optional[int] = None) -> bytes:
        """count: a count field that lies about the slots that follow."""
        n = len(self.slots) if count is None else count
        return (ip_bytes(self.reply_ip) + struct.pack(">H", n & 0xFFFF)
                + b"".join(struct.pack(">H", s & 0xFFFF) for s in self.slots))

    @classmethod
    def decode(cls, payload: bytes) -> "AudioRequest":
        if len(payload) < 6:
            raise DecodeError(f"audio request of {len(payload)} payload bytes, 6 at least")
        (n,) = struct.unpack_from(">H", payload, 4)
        if len(payload) != 6 + 2 * n:
            raise DecodeError(f"audio request counts {n} slots in {len(payload) - 6} bytes")
        slots = list(struct.unpack_from(f">{n}H", payload, 6))
        return cls(ip_text(payload[:4]), slots)

    def summary(self) -> str:
        return f"reply={self.reply_ip} slots={self.slots}"


@dataclasses.dataclass
class _AudioData(Message):
    rate: int = 48000
    seq: int = 0
    pcm: bytes = bytes(AUDIO_PCM_SIZE)
    latency: int = 64
    mute: int = 0
    request: int = 0
    gain: int = 0

    def encode(self) -> bytes:
        pcm = bytes(self.pcm)[:AUDIO_PCM_SIZE].ljust(AUDIO_PCM_SIZE, b"\0")
        return _FIELDS.pack(self.rate, self.latency, self.mute, self.request, self.gain,
                            self.seq) + pcm

    @classmethod
    def decode(cls, payload: bytes) -> "_AudioData":
        if len(payload) != _PAYLOAD_SIZE:
            raise DecodeError(f"audio packet of {36 + len(payload)} bytes, not {AUDIO_PACKET_SIZE}")
        rate, latency, mute, request, gain, seq = _FIELDS.unpack_from(payload)
        if seq >= AUDIO_SLOTS:
            raise DecodeError(f"slot number {seq} above {AUDIO_SLOTS - 1}")
        return cls(rate, seq, bytes(payload[_FIELDS.size:]), latency, mute, request, gain)

    def summary(self) -> str:
        return (f"slot={self.seq} rate={self.rate} request={self.request} mute={self.mute} "
                f"gain={self.gain}")

    def frames(self) -> list[tuple[int, int]]:
        """(first, second) sample of each frame: (right, left) of the source."""
        return pcm_frames(self.pcm)


@message
@dataclasses.dataclass
class AudioStream(_AudioData):
    OPCODE: ClassVar[int] = OP_AUDIO_STREAM


@message
@dataclasses.dataclass
class AudioInsert(_AudioData):
    OPCODE: ClassVar[int] = OP_AUDIO_INSERT


def pcm_frames(pcm: bytes) -> list[tuple[int, int]]:
    samples = array.array("h")
    samples.frombytes(bytes(pcm)[:len(pcm) // 4 * 4])
    if sys.byteorder != "little":
        samples.byteswap()
    return list(zip(samples[0::2], samples[1::2]))


def frames_pcm(frames: Sequence[tuple[int, int]]) -> bytes:
    samples = array.array("h", [s for f in frames for s in f])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples.tobytes()


def audio_request(service: TbId, reply_ip: str, slots: Sequence[int] = (), *,
                  count: Optional[int] = None, cut: int = 0) -> Packet:
    """An audio request for service's stream; count lies about the slots,
    cut drops that many bytes from the end of the payload."""
    payload = AudioRequest(reply_ip, list(slots)).encode(count=count)
    return Packet(OP_AUDIO_REQUEST, service, payload[:len(payload) - cut] if cut else payload)


def audio_stream(source: TbId, seq: int, pcm: bytes = b"", *, rate: int = 48000,
                 request: int = 0, insert: bool = False, **fields: int) -> Packet:
    """A stream (or, insert=True, resent) packet as a transmitter sends it."""
    kind = AudioInsert if insert else AudioStream
    body = kind(rate=rate, seq=seq & 0xFF, pcm=pcm, request=request, **fields)
    return Packet(kind.OPCODE, BROADCAST_ID, body.encode(), src=source, seq=0)


def audio_insert(source: TbId, seq: int, pcm: bytes = b"", **kw: int) -> Packet:
    return audio_stream(source, seq, pcm, insert=True, **kw)


def stream_group(service: TbId, device_ip: str) -> str:
    """The multicast group of the stream of service, hosted at device_ip."""
    octets = ip_bytes(device_ip)
    return f"236.{240 | (service.index & 0xFF)}.{octets[2]}.{octets[3]}"
