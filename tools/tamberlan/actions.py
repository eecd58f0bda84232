"""Actions (14), status requests (15) and status answers (16), and the text
rules of status strings and action replies.

Action: target id, sender id, room id, user id, command text NUL-terminated;
length = 69 + text length. Status answer: service id, kind (u32 BE, 1 =
action reply), volume (u16 BE), volume flag (u16 BE), status string
NUL-terminated; length = 53 + string length; sent unrepeated (sequence 0) to
the broadcast id.
Status string: "$" + alias, then fields each introduced by ":", in which
":" and "\\" are preceded by "\\".
Reply: the target's status head, "$" + sender alias, "[" + command + "]",
then "ok" | "warning", message | "error", message.
"""

from __future__ import annotations

import dataclasses
import struct
from typing import ClassVar, Optional

from .ids import BROADCAST_ID, UNKNOWN_ID, TbId
from .packet import (OP_ACTION, OP_STATUS_ANSWER, OP_STATUS_REQUEST, DecodeError, Message, Packet,
                     Text, as_bytes, message, require_empty)

__all__ = ["KIND_STATUS", "KIND_REPLY", "escape_field", "split_fields", "reply_text", "Action",
           "StatusRequest", "StatusAnswer", "action", "status_request", "status_answer"]

ACTION_BASE = 69
STATUS_BASE = 53
TEXT_MAX = 1023
STATUS_TEXT_MAX = 1022
KIND_STATUS = 0
KIND_REPLY = 1


# ---- status string fields

def escape_field(text: str) -> str:
    return text.replace("\\", "\\\\").replace(":", "\\:")


def split_fields(text: str) -> list[str]:
    """The ":"-separated parts of a status string with the escapes undone;
    the first part is the head ("$" + alias)."""
    fields, current, i = [], [], 0
    while i < len(text):
        ch = text[i]
        if ch == "\\" and i + 1 < len(text):
            current.append(text[i + 1])
            i += 2
            continue
        if ch == ":":
            fields.append("".join(current))
            current = []
        else:
            current.append(ch)
        i += 1
    fields.append("".join(current))
    return fields


def reply_text(target_alias: str, sender_alias: str, command: str, result: str,
               message: Optional[str] = None) -> str:
    """The status string of an action reply."""
    parts = ["$" + target_alias, escape_field("$" + sender_alias),
             escape_field("[" + command + "]"), result]
    if message is not None:
        parts.append(escape_field(message))
    return ":".join(parts)


def _terminated_text(b: bytes, start: int, what: str) -> str:
    """The text from start to the payload's last byte, which must be its
    only NUL."""
    end = b.find(b"\0", start)
    if end != len(b) - 1:
        raise DecodeError(f"{what} is not NUL-terminated at the end of the packet")
    if end - start > TEXT_MAX:
        raise DecodeError(f"{what} of {end - start} characters")
    return b[start:end].decode("utf-8", "replace")


# ---- action (14)

@message
@dataclasses.dataclass
class Action(Message):
    OPCODE: ClassVar[int] = OP_ACTION
    BASE: ClassVar[int] = ACTION_BASE

    target: TbId
    sender: TbId = UNKNOWN_ID
    room: TbId = UNKNOWN_ID
    user: TbId = UNKNOWN_ID
    text: Text = ""

    def encode(self, *, terminate: bool = True) -> bytes:
        """terminate=False leaves out the text's NUL."""
        return (self.target.raw + self.sender.raw + self.room.raw + self.user.raw
                + as_bytes(self.text) + (b"\0" if terminate else b""))

    @classmethod
    def decode(cls, payload: bytes) -> "Action":
        b = payload
        if len(b) < ACTION_BASE - 36:
            raise DecodeError(f"action payload of {len(b)} bytes, at least 33 needed")
        text = _terminated_text(b, 32, "action text")
        ids = [TbId(b[i:i + 8]) for i in range(0, 32, 8)]
        return cls(*ids, text)

    def summary(self) -> str:
        return f"{self.sender} -> {self.target} {self.text!r}"


def action(target: TbId, text: Text, *, sender: TbId = UNKNOWN_ID,
           room: TbId = UNKNOWN_ID, user: TbId = UNKNOWN_ID,
           dest: Optional[TbId] = None, terminate: bool = True) -> Packet:
    """An action packet to target (header destination = target unless
    dest is given). terminate=False leaves out the text's NUL."""
    record = Action(target, sender, room, user, text)
    return record.packet(dest if dest is not None else target, terminate=terminate)


# ---- status request (15)

@message
@dataclasses.dataclass
class StatusRequest(Message):
    OPCODE: ClassVar[int] = OP_STATUS_REQUEST

    def encode(self) -> bytes:
        return b""

    @classmethod
    def decode(cls, payload: bytes) -> "StatusRequest":
        require_empty("status request", payload)
        return cls()


def status_request(dest: TbId = BROADCAST_ID) -> Packet:
    return StatusRequest().packet(dest)


# ---- status answer (16)

@message
@dataclasses.dataclass
class StatusAnswer(Message):
    OPCODE: ClassVar[int] = OP_STATUS_ANSWER
    BASE: ClassVar[int] = STATUS_BASE

    id: TbId
    kind: int = KIND_STATUS
    volume: int = 0
    volume_flag: int = 0
    text: Text = ""

    @property
    def fields(self) -> list[str]:
        text = self.text if isinstance(self.text, str) else self.text.decode("utf-8", "replace")
        return split_fields(text)

    def encode(self, *, terminate: bool = True) -> bytes:
        return (self.id.raw + struct.pack(">IHH", self.kind, self.volume & 0xFFFF,
                                          self.volume_flag & 0xFFFF)
                + as_bytes(self.text) + (b"\0" if terminate else b""))

    @classmethod
    def decode(cls, payload: bytes) -> "StatusAnswer":
        b = payload
        if len(b) < STATUS_BASE - 36:
            raise DecodeError(f"status answer payload of {len(b)} bytes, at least 17 needed")
        text = _terminated_text(b, 16, "status string")
        kind, volume, flag = struct.unpack_from(">IHH", b, 8)
        return cls(TbId(b[:8]), kind, volume, flag, text)

    def summary(self) -> str:
        return f"about={self.id} kind={self.kind} {self.text!r}"


def status_answer(about: TbId, text: Text, *, kind: int = KIND_STATUS,
                  volume: int = 0, volume_flag: int = 0, dest: TbId = BROADCAST_ID,
                  terminate: bool = True) -> Packet:
    return StatusAnswer(about, kind, volume, volume_flag, text).packet(dest, terminate=terminate)
