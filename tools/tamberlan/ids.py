"""Identifiers: class byte, the six MAC bytes of the owning device, index
byte, kept and sent in this order (no byte swapping).

Text form: 14 characters, the class letter from "0RUSTMAPXK????ZF", the MAC
in upper-case hex, the index as one base-36 digit (none above 35).
"""

from __future__ import annotations

import dataclasses
import re
from typing import Union

__all__ = ["ID_LETTERS", "INDEX_DIGITS", "CLASS_NONE", "CLASS_ROOM", "CLASS_USER", "CLASS_SOURCE",
           "CLASS_T", "CLASS_MENU", "CLASS_CONSOLE", "CLASS_PROXY", "CLASS_TIMER", "CLASS_KNX",
           "CLASS_Z", "CLASS_BROADCAST", "TbId", "UNKNOWN_ID", "BROADCAST_ID", "as_id"]

ID_LETTERS = "0RUSTMAPXK????ZF"
INDEX_DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"

CLASS_NONE = 0
CLASS_ROOM = 1
CLASS_USER = 2
CLASS_SOURCE = 3
CLASS_T = 4
CLASS_MENU = 5
CLASS_CONSOLE = 6
CLASS_PROXY = 7
CLASS_TIMER = 8
CLASS_KNX = 9
CLASS_Z = 14
CLASS_BROADCAST = 15

_ID_TEXT_RE = re.compile(r"[0RUSTMAPXK?ZF][0-9A-F]{12}[0-9A-Z]")


def _hexval(ch: str) -> int:
    return int(ch, 16) if ch in "0123456789abcdefABCDEF" else 0


@dataclasses.dataclass(frozen=True)
class TbId:
    raw: bytes

    def __post_init__(self) -> None:
        if len(self.raw) != 8:
            raise ValueError(f"an id has 8 bytes, not {len(self.raw)}")

    @classmethod
    def make(cls, mac: bytes, klass: int = 0, index: int = 0) -> "TbId":
        if len(mac) != 6:
            raise ValueError("a MAC has 6 bytes")
        return cls(bytes([klass & 0xFF]) + bytes(mac) + bytes([index & 0xFF]))

    @classmethod
    def parse(cls, text: str) -> "TbId":
        """Reads a text form the way every Tamber device does: lenient,
        never fails; characters past the text count as missing."""
        klass = 0
        if text:
            pos = ID_LETTERS.rfind(text[0])
            klass = pos if pos >= 0 else 0
        mac = bytearray(6)
        for i in range(6):
            hi = text[1 + 2 * i] if len(text) > 1 + 2 * i else ""
            lo = text[2 + 2 * i] if len(text) > 2 + 2 * i else ""
            mac[i] = (_hexval(hi) << 4 | _hexval(lo)) if hi or lo else 0
        index = 0
        if len(text) > 13:
            ch = text[13].upper()
            pos = INDEX_DIGITS.find(ch)
            index = pos if pos >= 0 and ch else 0
        return cls.make(bytes(mac), klass, index)

    @classmethod
    def parse_strict(cls, text: str) -> "TbId":
        if not _ID_TEXT_RE.fullmatch(text):
            raise ValueError(f"not an id text: {text!r}")
        return cls.parse(text)

    @property
    def klass(self) -> int:
        return self.raw[0]

    @property
    def mac(self) -> bytes:
        return self.raw[1:7]

    @property
    def index(self) -> int:
        return self.raw[7]

    @property
    def device(self) -> "TbId":
        return TbId.make(self.mac, 0, 0)

    @property
    def text(self) -> str:
        letter = ID_LETTERS[self.klass] if self.klass < 16 else "?"
        digit = INDEX_DIGITS[self.index] if self.index < 36 else ""
        return letter + self.mac.hex().upper() + digit

    def with_class(self, klass: int) -> "TbId":
        return TbId.make(self.mac, klass, self.index)

    def service(self, klass: int, index: int) -> "TbId":
        return TbId.make(self.mac, klass, index)

    def same_device(self, other: "TbId") -> bool:
        return self.mac == other.mac

    def matches(self, other: "TbId") -> bool:
        """Equal, or either side is the broadcast id."""
        return self == other or self == BROADCAST_ID or other == BROADCAST_ID

    @property
    def is_broadcast_device(self) -> bool:
        return self.mac == b"\xff" * 6

    def __str__(self) -> str:
        return self.text

    def __repr__(self) -> str:
        return f"TbId({self.text!r})"


UNKNOWN_ID = TbId(bytes(8))
BROADCAST_ID = TbId(bytes([15]) + b"\xff" * 6 + bytes([15]))


def as_id(value: Union[TbId, str, bytes]) -> TbId:
    if isinstance(value, TbId):
        return value
    if isinstance(value, (bytes, bytearray)):
        return TbId(bytes(value))
    return TbId.parse_strict(value)
