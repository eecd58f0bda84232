"""Menu request (17) and menu answer (18), and the menu objects that answers
carry.

Request (50 bytes): requester id, window (u16 BE), code (u16 BE: 1 keep
watching, 2 refresh, 3 page, 4 popup notice), parameter (u16 BE: the first
item index of a page, 0 otherwise).
Answer (47 + n bytes): the menu's id (its owner service), window (u16 BE),
n bytes of text holding one or more objects, each ending in "}" and a line
feed, then one NUL; n at most 1023.

An object reads {"window":"%i","opcode":"%s",...}: every member is a quoted
text, escaped (backslash before a double quote or a backslash, backslash-n
for a line feed, other control bytes left out). The action members (action,
icon_action, popup_action) are escaped the same way; each starts with "#"
and the id of the service that handles it.
"""

from __future__ import annotations

import dataclasses
import re
import struct
from typing import Any, ClassVar, Optional

from .ids import BROADCAST_ID, TbId
from .packet import OP_MENU_ANSWER, OP_MENU_REQUEST, DecodeError, Message, Packet, message

__all__ = ["MENU_REQUEST_SIZE", "MENU_TEXT_MAX", "CODE_WATCH", "CODE_REFRESH", "CODE_PAGE",
           "CODE_POPUP", "ACTION_MEMBERS", "STATIC_OPCODES", "MenuRequest", "MenuAnswer",
           "menu_request", "menu_answer", "parse_objects", "escape_menu_text"]

MENU_REQUEST_SIZE = 50
MENU_ANSWER_BASE = 47
MENU_TEXT_MAX = 1023
CODE_WATCH = 1
CODE_REFRESH = 2
CODE_PAGE = 3
CODE_POPUP = 4

ACTION_MEMBERS = frozenset({"action", "icon_action", "popup_action"})
# Objects that are not list items: the list head, its close, and the static
# items of a menu (one slot each, no place in the list).
STATIC_OPCODES = frozenset({"prepare", "publish", "artwork", "busy", "path", "player"})


@message
@dataclasses.dataclass
class MenuRequest(Message):
    OPCODE: ClassVar[int] = OP_MENU_REQUEST
    SIZE: ClassVar[int] = MENU_REQUEST_SIZE

    requester: TbId
    window: int
    code: int = CODE_WATCH
    parameter: int = 0

    def encode(self) -> bytes:
        return self.requester.raw + struct.pack(">HHH", self.window & 0xFFFF, self.code & 0xFFFF,
                                                self.parameter & 0xFFFF)

    @classmethod
    def decode(cls, payload: bytes) -> "MenuRequest":
        if len(payload) != MENU_REQUEST_SIZE - 36:
            raise DecodeError(f"menu request payload of {len(payload)} bytes, 14 expected")
        return cls(TbId(payload[:8]), *struct.unpack_from(">HHH", payload, 8))

    def summary(self) -> str:
        return f"{self.requester} window {self.window} code {self.code} param {self.parameter}"


@message
@dataclasses.dataclass
class MenuAnswer(Message):
    OPCODE: ClassVar[int] = OP_MENU_ANSWER

    menu: TbId
    window: int
    text: bytes = b""

    def encode(self, *, terminate: bool = True) -> bytes:
        """terminate=False leaves out the NUL after the text."""
        return (self.menu.raw + struct.pack(">H", self.window & 0xFFFF) + bytes(self.text)
                + (b"\0" if terminate else b""))

    @classmethod
    def decode(cls, payload: bytes) -> "MenuAnswer":
        b = payload
        if len(b) < MENU_ANSWER_BASE - 36:
            raise DecodeError(f"menu answer payload of {len(b)} bytes, at least 11 needed")
        end = b.find(b"\0", 10)
        if end != len(b) - 1:
            raise DecodeError("menu answer text is not NUL-terminated at the end of the packet")
        if end - 10 > MENU_TEXT_MAX:
            raise DecodeError(f"menu answer text of {end - 10} bytes")
        return cls(TbId(b[:8]), struct.unpack_from(">H", b, 8)[0], b[10:end])

    @property
    def objects(self) -> list[dict[str, str]]:
        return parse_objects(self.text)

    def summary(self) -> str:
        return f"{self.menu} window {self.window} {len(self.text)} bytes"


def menu_request(target: TbId, requester: TbId, window: int, code: int = CODE_WATCH,
                 parameter: int = 0) -> Packet:
    """A request to the menu of target (header destination = target)."""
    return MenuRequest(requester, window, code, parameter).packet(target)


def menu_answer(menu: TbId, window: int, text: bytes, dest: TbId = BROADCAST_ID, *,
                terminate: bool = True) -> Packet:
    return MenuAnswer(menu, window, text).packet(dest, terminate=terminate)


def escape_menu_text(text: str) -> str:
    """A text member as a menu writes it: backslash before a double quote or
    a backslash, backslash-n for a line feed, other control bytes dropped."""
    out = []
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) >= 0x20:
            out.append(ch)
    return "".join(out)


_KEY_RE = re.compile(r'"([A-Za-z_0-9]+)":"')
_ESCAPES = {'"': '"', "\\": "\\", "n": "\n"}


def _unescape(text: str, what: str) -> tuple[str, int]:
    """An escaped member up to its closing quote: (value, index after it).
    Only the three escapes a menu writes are taken, and no control byte."""
    out, i = [], 0
    while i < len(text):
        ch = text[i]
        if ch == "\\":
            if i + 1 >= len(text):
                break
            nxt = text[i + 1]
            if nxt not in _ESCAPES:
                raise DecodeError(f"escape \\{nxt} in member {what}")
            out.append(_ESCAPES[nxt])
            i += 2
            continue
        if ch == '"':
            return "".join(out), i + 1
        if ord(ch) < 0x20:
            raise DecodeError(f"control byte {ord(ch):#04x} in member {what}")
        out.append(ch)
        i += 1
    raise DecodeError(f"unterminated member {what}")


def _parse_object(line: str) -> dict[str, str]:
    if not (line.startswith("{") and line.endswith("}")):
        raise DecodeError(f"menu object not in braces: {line[:80]!r}")
    body, obj, i = line[1:], {}, 0
    while True:
        m = _KEY_RE.match(body, i)
        if not m:
            raise DecodeError(f"bad member at {i} in {line[:120]!r}")
        key, i = m.group(1), m.end()
        value, used = _unescape(body[i:], key)
        i += used
        if key in obj:
            raise DecodeError(f"member {key} twice in {line[:120]!r}")
        obj[key] = value
        if body[i:] == "}":
            break
        if not body.startswith(",", i):
            raise DecodeError(f"expected , at {i} in {line[:120]!r}")
        i += 1
    if list(obj)[:2] != ["window", "opcode"]:
        raise DecodeError(f"menu object does not begin with window and opcode: {line[:120]!r}")
    return obj


def parse_objects(text: bytes) -> list[dict[str, str]]:
    """The objects of an answer's text, in order, each a dict of its members
    (all values text, as sent). Raises DecodeError when an object breaks the
    layout or the text does not end with a line feed."""
    s = text.decode("utf-8", "replace")
    if not s:
        return []
    if not s.endswith("}\n"):
        raise DecodeError(f"menu text does not end with }} and a line feed: {s[-40:]!r}")
    return [_parse_object(line) for line in s[:-1].split("\n")]
