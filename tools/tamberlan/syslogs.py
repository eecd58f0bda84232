"""Syslog packets (23): the text, NUL-terminated, length 37 + text length,
to the broadcast id, unrepeated. Text shape: level letter (M, W, E, F),
" #" own id, " #" id the message is about, " " origin ":" message.
"""

from __future__ import annotations

import dataclasses
import re
from typing import ClassVar, Optional

from .ids import BROADCAST_ID, TbId
from .packet import OP_SYSLOG, DecodeError, Message, Packet, message

__all__ = ["SYSLOG_LEVELS", "SyslogEntry", "syslog_text", "syslog"]

SYSLOG_LEVELS = "MWEF"
_SYSLOG_RE = re.compile(r"([MWEF]) #(\S{14}) #(\S{14}) ([^:]*):(.*)", re.S)


@message
@dataclasses.dataclass
class SyslogEntry(Message):
    OPCODE: ClassVar[int] = OP_SYSLOG

    text: str
    level: Optional[str] = None      # M, W, E or F; None when the shape is off
    own: Optional[TbId] = None       # the reporting device
    about: Optional[TbId] = None     # the id the message is about
    origin: Optional[str] = None
    message: Optional[str] = None

    def encode(self) -> bytes:
        return self.text.encode() + b"\0"

    @classmethod
    def decode(cls, payload: bytes) -> "SyslogEntry":
        b = payload
        end = b.find(b"\0")
        if end < 0:
            raise DecodeError("syslog text is not NUL-terminated")
        if end != len(b) - 1:
            raise DecodeError(f"syslog length counts {len(b) - 1 - end} bytes past the text's NUL")
        text = b[:end].decode("utf-8", "replace")
        m = _SYSLOG_RE.fullmatch(text)
        if not m:
            return cls(text)
        return cls(text, m[1], TbId.parse(m[2]), TbId.parse(m[3]), m[4], m[5])

    def summary(self) -> str:
        return repr(self.text)


def syslog_text(level: str, own: TbId, about: TbId, origin: str, message: str) -> str:
    return f"{level} #{own.text} #{about.text} {origin}:{message}"


def syslog(text: str, dest: TbId = BROADCAST_ID) -> Packet:
    return SyslogEntry(text).packet(dest)
