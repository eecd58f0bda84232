"""Device request (12) and device answer (13), with the wall-clock record
the answer carries.

Device request: the header only. Device answer: IPv4 address, version (4
bytes), name (32), time record (12), web base URL (256), locale (8), n (u32
BE), then n service ids; length 356 + 8n.
"""

from __future__ import annotations

import dataclasses
import datetime
import struct
from typing import ClassVar, Iterable, Optional

from .ids import BROADCAST_ID, TbId
from .packet import (OP_DEVICE_ANSWER, OP_DEVICE_REQUEST, DecodeError, Message, Packet, ip_bytes,
                     ip_text, message, read_text, require_empty, text_field)
from .vlan import PEER_IP

__all__ = ["DeviceRequest", "TimeRecord", "DeviceAnswer", "device_request", "device_answer"]


@message
@dataclasses.dataclass
class DeviceRequest(Message):
    OPCODE: ClassVar[int] = OP_DEVICE_REQUEST

    def encode(self) -> bytes:
        return b""

    @classmethod
    def decode(cls, payload: bytes) -> "DeviceRequest":
        require_empty("device request", payload)
        return cls()


def device_request(dest: TbId = BROADCAST_ID) -> Packet:
    return DeviceRequest().packet(dest)


@dataclasses.dataclass
class TimeRecord:
    """12 bytes: hour, minute, second, weekday (0 = Sunday), day of the
    month, month (0 = January), day of the year (u16 LE), year (u16 LE),
    valid, padding."""
    hour: int = 0
    minute: int = 0
    second: int = 0
    weekday: int = 0
    mday: int = 1
    month: int = 0
    yday: int = 0
    year: int = 1970
    valid: int = 0
    pad: int = 0

    _S: ClassVar[struct.Struct] = struct.Struct("<6BHHBB")
    SIZE: ClassVar[int] = 12

    def encode(self) -> bytes:
        return self._S.pack(self.hour, self.minute, self.second, self.weekday,
                            self.mday, self.month, self.yday, self.year,
                            self.valid, self.pad)

    @classmethod
    def decode(cls, raw: bytes) -> "TimeRecord":
        if len(raw) != cls.SIZE:
            raise DecodeError(f"time record of {len(raw)} bytes, {cls.SIZE} expected")
        return cls(*cls._S.unpack(raw))

    @classmethod
    def from_datetime(cls, dt: datetime.datetime, valid: int = 1) -> "TimeRecord":
        return cls(dt.hour, dt.minute, dt.second, (dt.weekday() + 1) % 7,
                   dt.day, dt.month - 1, dt.timetuple().tm_yday - 1, dt.year,
                   valid)

    @classmethod
    def now(cls) -> "TimeRecord":
        return cls.from_datetime(datetime.datetime.now())


@message
@dataclasses.dataclass
class DeviceAnswer(Message):
    OPCODE: ClassVar[int] = OP_DEVICE_ANSWER
    BASE: ClassVar[int] = 356      # length without service ids
    MAX_IDS: ClassVar[int] = 120   # what fits in one datagram

    ip: str = PEER_IP
    version: bytes = bytes([1, 0, 0, 0])
    name: str = "peer"
    time: Optional[TimeRecord] = None   # None: the current time when encoded
    url: str = ""
    locale: str = ""
    services: list[TbId] = dataclasses.field(default_factory=list)

    def encode(self, *, count: Optional[int] = None) -> bytes:
        """count overrides the service count field (to send a lying one)."""
        services = list(self.services)
        return (ip_bytes(self.ip) + bytes(self.version)[:4].ljust(4, b"\0")
                + text_field(self.name, 32)
                + (self.time or TimeRecord.now()).encode()
                + text_field(self.url, 256) + text_field(self.locale, 8)
                + struct.pack(">I", len(services) if count is None else count)
                + b"".join(s.raw for s in services))

    @classmethod
    def decode(cls, payload: bytes) -> "DeviceAnswer":
        b = payload
        fixed = cls.BASE - 36
        if len(b) < fixed:
            raise DecodeError(f"device answer payload of {len(b)} bytes, at least {fixed} needed")
        (n,) = struct.unpack_from(">I", b, fixed - 4)
        if len(b) != fixed + 8 * n:
            raise DecodeError(f"device answer lists {n} services but carries {len(b) - fixed} id bytes")
        return cls(ip=ip_text(b[0:4]), version=bytes(b[4:8]), name=read_text(b[8:40], "name"),
                   time=TimeRecord.decode(b[40:52]), url=read_text(b[52:308], "url"),
                   locale=read_text(b[308:316], "locale"),
                   services=[TbId(b[fixed + 8 * i:fixed + 8 + 8 * i]) for i in range(n)])

    def summary(self) -> str:
        return (f"name={self.name!r} ip={self.ip} version={'.'.join(map(str, self.version))} "
                f"services={len(self.services)}")


def device_answer(dest: TbId = BROADCAST_ID, *, ip: str = PEER_IP,
                  version: bytes = bytes([1, 0, 0, 0]), name: str = "peer",
                  time_record: Optional[TimeRecord] = None, url: str = "",
                  locale: str = "", services: Iterable[TbId] = (),
                  count: Optional[int] = None) -> Packet:
    """count overrides the service count field (to send a lying one)."""
    answer = DeviceAnswer(ip, version, name, time_record, url, locale, list(services))
    return answer.packet(dest, count=count)
