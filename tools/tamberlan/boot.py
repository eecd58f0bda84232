"""Boot command (1), boot request (2) and boot answer (3), and firmware
image helpers.

Image: 512 KiB; bytes 0x10000-0x7FFFD are the application area, whose
CRC-16/XMODEM the server writes into 0x7FFFE-0x7FFFF (high byte first);
the version (type, major, minor, patch) is at 0x100E4.
Boot commands and answers leave outside the transmit ring: to the broadcast
id, sequence 0.
"""

from __future__ import annotations

import dataclasses
import struct
from typing import ClassVar, Optional

from .ids import BROADCAST_ID, TbId
from .packet import (OP_BOOT_ANSWER, OP_BOOT_COMMAND, OP_BOOT_REQUEST, DecodeError, Message, Packet,
                     ip_bytes, ip_text, message)
from .vlan import PEER_IP

__all__ = ["ENTER_BOOT_LOADER", "crc16_xmodem", "make_image", "served_image", "BootCommand",
           "BootRequest", "BootAnswer", "boot_request", "is_direct"]

IMAGE_SIZE = 0x80000
APP_START = 0x10000
CRC_OFFSET = 0x7FFFE
VERSION_OFFSET = 0x100E4
BLOCK_MAX = 1024
COMMAND_LENGTH = 38
REQUEST_LENGTH = 48
ANSWER_LENGTH = 1072
ENTER_BOOT_LOADER = 2


def crc16_xmodem(data: bytes) -> int:
    """Bit by bit: polynomial 0x1021, initial 0, MSB first, no final XOR."""
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def make_image(version: bytes, size: int = IMAGE_SIZE) -> bytes:
    """A firmware file of size bytes with a position-dependent pattern and
    the version at its place (when the file reaches it)."""
    data = bytearray((i * 7 + (i >> 8)) & 0xFF for i in range(size))
    for i, b in enumerate(version[:4]):
        if VERSION_OFFSET + i < size:
            data[VERSION_OFFSET + i] = b
    return bytes(data)


def served_image(file_bytes: bytes) -> bytes:
    """The image as the server holds it: the file over 0xFF bytes, cut to
    512 KiB, with the application area's CRC at the end."""
    image = bytearray(file_bytes[:IMAGE_SIZE].ljust(IMAGE_SIZE, b"\xff"))
    image[CRC_OFFSET:CRC_OFFSET + 2] = struct.pack(">H", crc16_xmodem(bytes(image[APP_START:CRC_OFFSET])))
    return bytes(image)


# ---- boot command (1): the command code

@message
@dataclasses.dataclass
class BootCommand(Message):
    OPCODE: ClassVar[int] = OP_BOOT_COMMAND
    SIZE: ClassVar[int] = COMMAND_LENGTH

    command: int = ENTER_BOOT_LOADER

    def encode(self) -> bytes:
        return struct.pack(">H", self.command)

    @classmethod
    def decode(cls, payload: bytes) -> "BootCommand":
        if len(payload) != COMMAND_LENGTH - 36:
            raise DecodeError(f"boot command payload of {len(payload)} bytes, 2 expected")
        return cls(struct.unpack(">H", payload)[0])

    def summary(self) -> str:
        return f"command={self.command}"


# ---- boot request (2): the boot loader asks for one block

@message
@dataclasses.dataclass
class BootRequest(Message):
    OPCODE: ClassVar[int] = OP_BOOT_REQUEST
    SIZE: ClassVar[int] = REQUEST_LENGTH

    ip: str
    device_type: int
    length: int
    offset: int

    def encode(self) -> bytes:
        return ip_bytes(self.ip) + struct.pack(">HHI", self.device_type & 0xFFFF, self.length & 0xFFFF,
                                               self.offset & 0xFFFFFFFF)

    @classmethod
    def decode(cls, payload: bytes) -> "BootRequest":
        if len(payload) != REQUEST_LENGTH - 36:
            raise DecodeError(f"boot request payload of {len(payload)} bytes, 12 expected")
        device_type, length, offset = struct.unpack_from(">HHI", payload, 4)
        return cls(ip_text(payload[:4]), device_type, length, offset)

    def summary(self) -> str:
        return f"type={self.device_type} offset={self.offset} length={self.length}"


def boot_request(offset: int, length: int, device_type: int, *, ip: str = PEER_IP,
                 dest: TbId = BROADCAST_ID) -> Packet:
    return BootRequest(ip, device_type, length, offset).packet(dest)


# ---- boot answer (3): the block, always in a 1072-byte packet

@message
@dataclasses.dataclass
class BootAnswer(Message):
    OPCODE: ClassVar[int] = OP_BOOT_ANSWER
    SIZE: ClassVar[int] = ANSWER_LENGTH

    ip: str
    device_type: int
    length: int
    offset: int
    data: bytes       # the whole 1024-byte data field
    block: bytes = b""  # its first length bytes (filled when decoded)

    def encode(self) -> bytes:
        return (ip_bytes(self.ip) + struct.pack(">HHI", self.device_type & 0xFFFF, self.length & 0xFFFF,
                                                self.offset & 0xFFFFFFFF)
                + bytes(self.data[:BLOCK_MAX]).ljust(BLOCK_MAX, b"\0"))

    @classmethod
    def decode(cls, payload: bytes) -> "BootAnswer":
        if len(payload) != ANSWER_LENGTH - 36:
            raise DecodeError(f"boot answer payload of {len(payload)} bytes, 1036 expected")
        device_type, length, offset = struct.unpack_from(">HHI", payload, 4)
        if length > BLOCK_MAX:
            raise DecodeError(f"boot answer block length {length} exceeds {BLOCK_MAX}")
        data = bytes(payload[12:])
        return cls(ip_text(payload[:4]), device_type, length, offset, data, data[:length])

    def summary(self) -> str:
        return f"type={self.device_type} offset={self.offset} length={self.length}"


def is_direct(p: Packet, server_id: Optional[TbId] = None) -> bool:
    """Boot packets leave outside the transmit ring: to the broadcast id,
    sequence 0, from the server's device id."""
    return (p.dest == BROADCAST_ID and p.seq == 0
            and (server_id is None or p.src == server_id))
