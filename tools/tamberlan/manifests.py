"""Manifest commit (19), update (20), request (21) and answer (22).

Commit and update (48 bytes): service id, stamp (u32 BE).
Request (56 bytes): service id, key (0 commit, 1 update), stamp expected,
token (the offset wanted), each u32 BE.
Answer (length field always 1088): service id, key, stamp, token (offset of
this chunk), chunk length (1 to 1024), total size of the document (NUL
included), then 1024 bytes of which the first chunk-length bytes count.
"""

from __future__ import annotations

import dataclasses
import struct
from typing import ClassVar, Optional

from .ids import BROADCAST_ID, TbId
from .packet import (OP_MANIFEST_ANSWER, OP_MANIFEST_COMMIT, OP_MANIFEST_REQUEST,
                     OP_MANIFEST_UPDATE, DecodeError, Message, Packet, message)

__all__ = ["KEY_COMMIT", "KEY_UPDATE", "CHUNK", "ManifestCommit", "ManifestUpdate",
           "ManifestRequest", "ManifestAnswer", "manifest_commit", "manifest_update",
           "manifest_request", "manifest_answer", "chunks_of"]

COMMIT_SIZE = 48
REQUEST_SIZE = 56
ANSWER_SIZE = 1088
CHUNK = 1024
KEY_COMMIT = 0
KEY_UPDATE = 1


@dataclasses.dataclass
class _Announce(Message):
    """Commit and update share one layout: service id and stamp."""
    SIZE: ClassVar[int] = COMMIT_SIZE

    service: TbId
    stamp: int

    def encode(self) -> bytes:
        return self.service.raw + struct.pack(">I", self.stamp)

    @classmethod
    def decode(cls, payload: bytes) -> "_Announce":
        if len(payload) != COMMIT_SIZE - 36:
            raise DecodeError(f"manifest announce payload of {len(payload)} bytes, 12 expected")
        return cls(TbId(payload[0:8]), struct.unpack_from(">I", payload, 8)[0])

    def summary(self) -> str:
        return f"{self.service} stamp {self.stamp:08X}"


@message
@dataclasses.dataclass
class ManifestCommit(_Announce):
    OPCODE: ClassVar[int] = OP_MANIFEST_COMMIT


@message
@dataclasses.dataclass
class ManifestUpdate(_Announce):
    OPCODE: ClassVar[int] = OP_MANIFEST_UPDATE


@message
@dataclasses.dataclass
class ManifestRequest(Message):
    OPCODE: ClassVar[int] = OP_MANIFEST_REQUEST
    SIZE: ClassVar[int] = REQUEST_SIZE

    service: TbId
    key: int
    stamp: int
    token: int

    def encode(self) -> bytes:
        return self.service.raw + struct.pack(">III", self.key, self.stamp, self.token)

    @classmethod
    def decode(cls, payload: bytes) -> "ManifestRequest":
        if len(payload) != REQUEST_SIZE - 36:
            raise DecodeError(f"manifest request payload of {len(payload)} bytes, 20 expected")
        return cls(TbId(payload[0:8]), *struct.unpack_from(">III", payload, 8))

    def summary(self) -> str:
        return f"{self.service} key {self.key} stamp {self.stamp:08X} token {self.token}"


@message
@dataclasses.dataclass
class ManifestAnswer(Message):
    OPCODE: ClassVar[int] = OP_MANIFEST_ANSWER
    SIZE: ClassVar[int] = ANSWER_SIZE

    service: TbId
    key: int
    stamp: int
    token: int
    chunk: Optional[int]   # None: len(data) when encoded
    total: int
    data: bytes            # the chunk-length bytes that count

    def encode(self) -> bytes:
        """The data field is padded (or cut) to 1024 bytes; chunk may
        differ from len(data) to send a lying one."""
        chunk = len(self.data) if self.chunk is None else self.chunk
        payload = self.service.raw + struct.pack(">IIIII", self.key, self.stamp, self.token,
                                                 chunk, self.total)
        return payload + bytes(self.data[:CHUNK]).ljust(CHUNK, b"\0")

    @classmethod
    def decode(cls, payload: bytes) -> "ManifestAnswer":
        b = payload
        if len(b) != ANSWER_SIZE - 36:
            raise DecodeError(f"manifest answer payload of {len(b)} bytes, {ANSWER_SIZE - 36} expected")
        key, stamp, token, chunk, total = struct.unpack_from(">IIIII", b, 8)
        if not 1 <= chunk <= CHUNK:
            raise DecodeError(f"manifest answer with chunk length {chunk}")
        if token + chunk > total:
            raise DecodeError(f"manifest answer chunk {token}+{chunk} beyond total {total}")
        return cls(TbId(b[0:8]), key, stamp, token, chunk, total, b[28:28 + chunk])

    def summary(self) -> str:
        return (f"{self.service} key {self.key} stamp {self.stamp:08X} "
                f"{self.token}+{self.chunk}/{self.total}")


def manifest_commit(service: TbId, stamp: int) -> Packet:
    """Sent to the service's owner (destination = the service id)."""
    return ManifestCommit(service, stamp).packet(service)


def manifest_update(service: TbId, stamp: int, dest: TbId = BROADCAST_ID) -> Packet:
    return ManifestUpdate(service, stamp).packet(dest)


def manifest_request(dest: TbId, service: TbId, key: int, stamp: int, token: int) -> Packet:
    return ManifestRequest(service, key, stamp, token).packet(dest)


def manifest_answer(dest: TbId, service: TbId, key: int, stamp: int, token: int, data: bytes,
                    total: int, *, chunk: Optional[int] = None) -> Packet:
    """chunk defaults to len(data); the data field is padded to 1024 bytes."""
    return ManifestAnswer(service, key, stamp, token, chunk, total, bytes(data)).packet(dest)


def chunks_of(document: bytes) -> list[tuple[int, bytes]]:
    """(token, bytes) of each chunk of a document (NUL included)."""
    return [(token, document[token:token + CHUNK]) for token in range(0, len(document), CHUNK)]
