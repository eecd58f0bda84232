"""Service join (8), leave (9), request (10) and answer (11).

Join: service id, joined id (52 bytes). Leave: the id that leaves (44
bytes). Request: the header only, destination = the service's id. Answer
(812 bytes): service id, joined id, manifest stamp (u32 BE), then
NUL-padded texts: type 16, name 64, info 256, mask 36, zone 32, alias 32,
magic 32, flag 16, cover 256, stream 16.
"""

from __future__ import annotations

import dataclasses
import struct
from typing import ClassVar

from .ids import BROADCAST_ID, UNKNOWN_ID, TbId
from .packet import (OP_SERVICE_ANSWER, OP_SERVICE_JOIN, OP_SERVICE_LEAVE, OP_SERVICE_REQUEST,
                     DecodeError, Message, Packet, Text, message, read_text, require_empty,
                     text_field)

__all__ = ["ANSWER_TEXTS", "ServiceJoin", "ServiceLeave", "ServiceRequest", "ServiceAnswer",
           "service_join", "service_leave", "service_request", "service_answer"]

JOIN_SIZE = 52
LEAVE_SIZE = 44
ANSWER_SIZE = 812

# (name, width) of the answer's text fields, in wire order from byte 56.
ANSWER_TEXTS = (("type", 16), ("name", 64), ("info", 256), ("mask", 36), ("zone", 32),
                ("alias", 32), ("magic", 32), ("flag", 16), ("cover", 256), ("stream", 16))
assert 56 + sum(w for _, w in ANSWER_TEXTS) == ANSWER_SIZE


# ---- join (8) and leave (9)

@message
@dataclasses.dataclass
class ServiceJoin(Message):
    OPCODE: ClassVar[int] = OP_SERVICE_JOIN
    SIZE: ClassVar[int] = JOIN_SIZE

    service: TbId
    joined: TbId

    def encode(self) -> bytes:
        return self.service.raw + self.joined.raw

    @classmethod
    def decode(cls, payload: bytes) -> "ServiceJoin":
        if len(payload) != JOIN_SIZE - 36:
            raise DecodeError(f"service join payload of {len(payload)} bytes, 16 expected")
        return cls(TbId(payload[0:8]), TbId(payload[8:16]))

    def summary(self) -> str:
        return f"{self.service} joins {self.joined}"


@message
@dataclasses.dataclass
class ServiceLeave(Message):
    OPCODE: ClassVar[int] = OP_SERVICE_LEAVE
    SIZE: ClassVar[int] = LEAVE_SIZE

    service: TbId

    def encode(self) -> bytes:
        return self.service.raw

    @classmethod
    def decode(cls, payload: bytes) -> "ServiceLeave":
        if len(payload) != LEAVE_SIZE - 36:
            raise DecodeError(f"service leave payload of {len(payload)} bytes, 8 expected")
        return cls(TbId(payload[0:8]))

    def summary(self) -> str:
        return f"{self.service} leaves"


def service_join(service: TbId, joined: TbId, *, dest: TbId = BROADCAST_ID,
                 size: int = JOIN_SIZE) -> Packet:
    """size below 52 cuts the payload (a truncated join)."""
    return Packet(OP_SERVICE_JOIN, dest, ServiceJoin(service, joined).encode()[:max(0, size - 36)])


def service_leave(service: TbId, *, dest: TbId = BROADCAST_ID, size: int = LEAVE_SIZE) -> Packet:
    return Packet(OP_SERVICE_LEAVE, dest, ServiceLeave(service).encode()[:max(0, size - 36)])


# ---- request (10)

@message
@dataclasses.dataclass
class ServiceRequest(Message):
    OPCODE: ClassVar[int] = OP_SERVICE_REQUEST

    def encode(self) -> bytes:
        return b""

    @classmethod
    def decode(cls, payload: bytes) -> "ServiceRequest":
        require_empty("service request", payload)
        return cls()


def service_request(service: TbId) -> Packet:
    return ServiceRequest().packet(service)


# ---- answer (11)

@message
@dataclasses.dataclass
class ServiceAnswer(Message):
    OPCODE: ClassVar[int] = OP_SERVICE_ANSWER
    SIZE: ClassVar[int] = ANSWER_SIZE

    service: TbId
    joined: TbId = UNKNOWN_ID
    stamp: int = 0
    type: str = ""
    name: str = ""
    info: str = ""
    mask: str = ""
    zone: str = ""
    alias: str = ""
    magic: str = ""
    flag: str = ""
    cover: str = ""
    stream: str = ""

    def encode(self, *, unterminated: tuple[str, ...] = ()) -> bytes:
        """Fields named in unterminated fill their whole width without a
        NUL (the texts may also be bytes)."""
        payload = self.service.raw + self.joined.raw + struct.pack(">I", self.stamp & 0xFFFFFFFF)
        for name, width in ANSWER_TEXTS:
            payload += text_field(getattr(self, name), width, name not in unterminated)
        return payload

    @classmethod
    def decode(cls, payload: bytes) -> "ServiceAnswer":
        b = payload
        if len(b) != ANSWER_SIZE - 36:
            raise DecodeError(f"service answer payload of {len(b)} bytes, {ANSWER_SIZE - 36} expected")
        answer = cls(TbId(b[0:8]), TbId(b[8:16]), struct.unpack_from(">I", b, 16)[0])
        off = 20
        for name, width in ANSWER_TEXTS:
            setattr(answer, name, read_text(b[off:off + width], name))
            off += width
        return answer

    def summary(self) -> str:
        return f"{self.service} name={self.name!r} alias={self.alias!r} joined={self.joined}"


def service_answer(service: TbId, *, joined: TbId = UNKNOWN_ID, stamp: int = 0,
                   dest: TbId = BROADCAST_ID, size: int = ANSWER_SIZE,
                   unterminated: tuple[str, ...] = (), **texts: Text) -> Packet:
    """An answer about service; texts by field name. Fields named in
    unterminated fill their whole width without a NUL. size below 812 cuts
    the datagram (a truncated answer)."""
    unknown = set(texts) - {n for n, _ in ANSWER_TEXTS}
    if unknown:
        raise ValueError(f"no such answer fields: {sorted(unknown)}")
    payload = ServiceAnswer(service, joined, stamp, **texts).encode(unterminated=unterminated)
    return Packet(OP_SERVICE_ANSWER, dest, payload[:max(0, size - 36)])
