"""The packet header, the opcodes and the registry of payload decoders.

Header (36 bytes, integers big-endian): "KESTOR01", destination id, source
id (the sender's device id), boot nonce, sequence number (0 = unrepeated),
length (header and payload), opcode. A datagram holds at most 1316 bytes.

Each payload record (a subclass of Message, registered with @message) has
encode() -> payload bytes and decode(payload) -> record; decode is strict
and raises DecodeError for anything that breaks the layout.
"""

from __future__ import annotations

import dataclasses
import socket
import struct
from typing import Any, Callable, ClassVar, Optional, Union

from .ids import BROADCAST_ID, UNKNOWN_ID, TbId

__all__ = ["LAN_GROUP", "LAN_PORT", "AUDIO_PORT", "MENU_PORT", "CONSOLE_PORT", "CONSOLE_UDP_PORTS",
           "MAGIC", "HEADER_SIZE", "MAX_DATAGRAM", "DecodeError",
           "OP_BOOT_COMMAND", "OP_BOOT_REQUEST", "OP_BOOT_ANSWER", "OP_AUDIO_REQUEST",
           "OP_AUDIO_STREAM", "OP_AUDIO_INSERT", "OP_SERVICE_JOIN", "OP_SERVICE_LEAVE",
           "OP_SERVICE_REQUEST", "OP_SERVICE_ANSWER", "OP_DEVICE_REQUEST", "OP_DEVICE_ANSWER",
           "OP_ACTION", "OP_STATUS_REQUEST", "OP_STATUS_ANSWER", "OP_MENU_REQUEST",
           "OP_MENU_ANSWER", "OP_MANIFEST_COMMIT", "OP_MANIFEST_UPDATE", "OP_MANIFEST_REQUEST",
           "OP_MANIFEST_ANSWER", "OP_SYSLOG", "OPCODE_NAMES", "opcode_name", "register_codec",
           "has_codec", "message", "Message", "Packet", "decode", "ip_bytes", "ip_text"]

LAN_GROUP = "236.13.8.66"
LAN_PORT = 11246
AUDIO_PORT = 11248
MENU_PORT = 11224
CONSOLE_PORT = 11244
CONSOLE_UDP_PORTS = (11244, 11245)

MAGIC = b"KESTOR01"
HEADER_SIZE = 36
MAX_DATAGRAM = 1316


class DecodeError(ValueError):
    """A datagram or payload that breaks the protocol's layout rules."""


# --------------------------------------------------------------------------
# Opcodes

OP_BOOT_COMMAND = 1
OP_BOOT_REQUEST = 2
OP_BOOT_ANSWER = 3
OP_AUDIO_REQUEST = 5
OP_AUDIO_STREAM = 6
OP_AUDIO_INSERT = 7
OP_SERVICE_JOIN = 8
OP_SERVICE_LEAVE = 9
OP_SERVICE_REQUEST = 10
OP_SERVICE_ANSWER = 11
OP_DEVICE_REQUEST = 12
OP_DEVICE_ANSWER = 13
OP_ACTION = 14
OP_STATUS_REQUEST = 15
OP_STATUS_ANSWER = 16
OP_MENU_REQUEST = 17
OP_MENU_ANSWER = 18
OP_MANIFEST_COMMIT = 19
OP_MANIFEST_UPDATE = 20
OP_MANIFEST_REQUEST = 21
OP_MANIFEST_ANSWER = 22
OP_SYSLOG = 23

OPCODE_NAMES = {
    OP_BOOT_COMMAND: "boot command",
    OP_BOOT_REQUEST: "boot request",
    OP_BOOT_ANSWER: "boot answer",
    OP_AUDIO_REQUEST: "audio request",
    OP_AUDIO_STREAM: "audio stream",
    OP_AUDIO_INSERT: "audio insert",
    OP_SERVICE_JOIN: "service join",
    OP_SERVICE_LEAVE: "service leave",
    OP_SERVICE_REQUEST: "service request",
    OP_SERVICE_ANSWER: "service answer",
    OP_DEVICE_REQUEST: "device request",
    OP_DEVICE_ANSWER: "device answer",
    OP_ACTION: "action",
    OP_STATUS_REQUEST: "status request",
    OP_STATUS_ANSWER: "status answer",
    OP_MENU_REQUEST: "menu request",
    OP_MENU_ANSWER: "menu answer",
    OP_MANIFEST_COMMIT: "manifest commit",
    OP_MANIFEST_UPDATE: "manifest update",
    OP_MANIFEST_REQUEST: "manifest request",
    OP_MANIFEST_ANSWER: "manifest answer",
    OP_SYSLOG: "syslog",
}


def opcode_name(opcode: int) -> str:
    return OPCODE_NAMES.get(opcode, f"opcode {opcode}")


# --------------------------------------------------------------------------
# Registry: opcode -> decoder(payload) and summary(record)

_DECODERS: dict[int, Callable[[bytes], Any]] = {}
_SUMMARIES: dict[int, Callable[[Any], str]] = {}


def register_codec(opcode: int, decode: Callable[[bytes], Any],
                   summary: Optional[Callable[[Any], str]] = None,
                   name: Optional[str] = None) -> None:
    """Registers the payload decoder of one opcode. decode(payload) reads
    the bytes after the header, exactly as received, and raises
    DecodeError for anything that breaks the layout."""
    _DECODERS[opcode] = decode
    if summary:
        _SUMMARIES[opcode] = summary
    if name:
        OPCODE_NAMES[opcode] = name


def has_codec(opcode: int) -> bool:
    return opcode in _DECODERS


class Message:
    """Base of the payload records. OPCODE names the packet; encode()
    returns the payload as a conforming sender writes it (some records take
    keyword options to break it on purpose); decode(payload) reads it back."""

    OPCODE: ClassVar[int] = -1

    def encode(self) -> bytes:
        raise NotImplementedError

    @classmethod
    def decode(cls, payload: bytes) -> "Message":
        raise NotImplementedError

    def summary(self) -> str:
        """Short text for packet listings ("" for nothing)."""
        return ""

    def packet(self, dest: TbId = BROADCAST_ID, **options: Any) -> "Packet":
        return Packet(self.OPCODE, dest, self.encode(**options))


def message(cls: type) -> type:
    """Class decorator: registers a Message subclass as the codec of its
    OPCODE."""
    register_codec(cls.OPCODE, cls.decode, lambda record: record.summary())
    return cls


def require_empty(what: str, payload: bytes) -> None:
    """Header-only packets carry no payload."""
    if payload:
        raise DecodeError(f"{what} with {len(payload)} payload bytes")


# --------------------------------------------------------------------------
# Packets

_HEADER = struct.Struct(">8s8s8sIIHH")
assert _HEADER.size == HEADER_SIZE


@dataclasses.dataclass(eq=False)
class Packet:
    opcode: int
    dest: TbId = BROADCAST_ID
    payload: bytes = b""
    src: Optional[TbId] = None      # a sender fills its device id
    nonce: Optional[int] = None     # ... its boot nonce
    seq: Optional[int] = None       # ... its next sequence number (or 0)
    length: Optional[int] = None    # None: 36 + len(payload)
    magic: bytes = MAGIC
    # Set on received packets:
    addr: Optional[tuple] = None    # sender (ip, port)
    size: int = 0                   # datagram size
    time: float = 0.0               # kernel arrival, time.time() scale
    via: str = ""                   # "group" or "unicast"
    error: Optional[str] = None     # payload decode error, if any
    _body: Any = dataclasses.field(default=None, repr=False)

    @property
    def name(self) -> str:
        return opcode_name(self.opcode)

    def encode(self) -> bytes:
        length = HEADER_SIZE + len(self.payload) if self.length is None else self.length
        return _HEADER.pack(self.magic, (self.dest or UNKNOWN_ID).raw,
                            (self.src or UNKNOWN_ID).raw, self.nonce or 0,
                            self.seq or 0, length & 0xFFFF,
                            self.opcode & 0xFFFF) + bytes(self.payload)

    @property
    def body(self) -> Any:
        """The decoded payload record (DecodeError when it is malformed)."""
        if self.error:
            raise DecodeError(self.error)
        if self._body is None:
            decoder = _DECODERS.get(self.opcode)
            if decoder is None:
                raise DecodeError(f"no codec for {self.name}")
            self._body = decoder(self.payload)
        return self._body

    def summary(self) -> str:
        text = (f"{self.name}({self.opcode}) {self.src} -> {self.dest} "
                f"seq={self.seq} len={self.length}")
        if self.addr:
            text += f" from {self.addr[0]}"
        if self.error:
            return text + f" MALFORMED: {self.error}"
        if self.opcode in _SUMMARIES:
            try:
                more = _SUMMARIES[self.opcode](self.body)
            except DecodeError as e:
                more = f"MALFORMED: {e}"
            if more:
                text += " " + more
        return text

    def __repr__(self) -> str:
        return f"<Packet {self.summary()}>"


def decode(data: bytes, addr: Optional[tuple] = None, *, strict: bool = True) -> Packet:
    """Decodes one received datagram. strict: the length field must equal
    the datagram size and the size must not exceed 1316 bytes (what every
    conforming sender does)."""
    if len(data) < HEADER_SIZE:
        raise DecodeError(f"datagram of {len(data)} bytes is shorter than a header")
    magic, dest, src, nonce, seq, length, opcode = _HEADER.unpack_from(data)
    if magic != MAGIC:
        raise DecodeError(f"bad magic {magic!r}")
    if strict and len(data) > MAX_DATAGRAM:
        raise DecodeError(f"datagram of {len(data)} bytes exceeds {MAX_DATAGRAM}")
    if strict and length != len(data):
        raise DecodeError(f"length field {length} but datagram has {len(data)} bytes")
    end = len(data) if not strict else length
    return Packet(opcode=opcode, dest=TbId(dest), src=TbId(src), nonce=nonce,
                  seq=seq, length=length, payload=bytes(data[HEADER_SIZE:end]),
                  magic=magic, addr=addr, size=len(data))


# --------------------------------------------------------------------------
# Field helpers shared by the payload modules

Text = Union[str, bytes]


def text_field(text: Text, width: int, terminate: bool = True) -> bytes:
    """Fixed-width field, NUL-padded; the text is cut to width - 1 so that a
    NUL ends it, or to width with terminate=False (a field without NUL)."""
    raw = text.encode() if isinstance(text, str) else bytes(text)
    raw = raw[:width - 1] if terminate else raw[:width]
    return raw.ljust(width, b"\0")


def read_text(field: bytes, what: str) -> str:
    """A fixed-width NUL-terminated text field."""
    end = field.find(b"\0")
    if end < 0:
        raise DecodeError(f"{what} is not NUL-terminated within {len(field)} bytes")
    return field[:end].decode("utf-8", "replace")


def as_bytes(text: Text) -> bytes:
    return text.encode() if isinstance(text, str) else bytes(text)


def ip_bytes(ip: str) -> bytes:
    return socket.inet_aton(ip)


def ip_text(raw: bytes) -> str:
    return socket.inet_ntoa(raw)
