"""The installation's model: devices, the room services they host with the
manifests they publish, and the transfers a device has running. Plain
records; the behaviour lives in devices.py and manifests.py.
"""

from __future__ import annotations

import collections
import dataclasses
import json
import random
from typing import Callable

from tamberlan import CLASS_ROOM, UNKNOWN_ID, TbId

ANNOUNCE_PERIOD = 10.0
FETCH_TIMEOUT = 10.0
FETCH_TRIES = 5
DOC_LIMIT = 65536

ROOM_WORDS = ["Kitchen", "Living Room", "Dining", "Bath", "Bedroom", "Office", "Hall",
              "Terrace", "Garage", "Library", "Studio", "Guest Room", "Nursery", "Cellar",
              "Attic", "Pool", "Gym", "Lounge", "Porch", "Workshop"]


@dataclasses.dataclass
class Room:
    id: TbId
    type: str
    name: str
    alias: str
    mask: str
    zone: str
    magic: str
    flag: str
    info: str = ""
    cover: str = "img/room.png"
    stream: str = "analog"
    joined: TbId = UNKNOWN_ID
    volume: int = 20
    doc: bytes = b""          # published manifest, NUL included
    stamp: int = 0            # its stamp (0: nothing published)
    settings: dict = dataclasses.field(default_factory=dict)

    def document(self) -> dict:
        return {"service": {"type": self.type, "name": self.name, "alias": self.alias,
                            "mask": self.mask, "zone": self.zone, "limit": str(DOC_LIMIT)},
                "setup": {"room": self.settings},
                "state": {"volume": self.volume}}

    def encoded_document(self) -> bytes:
        return json.dumps(self.document(), separators=(",", ":")).encode() + b"\0"


@dataclasses.dataclass
class Fetch:
    """A manifest this device fetches (as requester)."""
    service: TbId
    key: int
    stamp: int
    source: TbId              # device asked
    done: Callable[[bytes], None]
    token: int = 0
    buffer: bytearray = dataclasses.field(default_factory=bytearray)
    total: int = 0
    tries: int = FETCH_TRIES
    deadline: float = 0.0


@dataclasses.dataclass
class Commit:
    """A document this device offers to a service's owner (commit transfer)."""
    service: TbId
    doc: bytes
    stamp: int
    name: str
    served: bool = False


class Device:
    def __init__(self, index: int, mac: bytes, name: str, version: bytes) -> None:
        self.index = index
        self.mac = mac
        self.id = TbId.make(mac)
        self.name = name
        self.version = version
        self.nonce = 0
        self.seq = 0
        self.rooms: list[Room] = []
        self.room_of: dict[bytes, Room] = {}
        self.state = "off"           # off, up, silent
        self.epoch = 0               # bumped when the device stops; stale timers see it
        self.txq: collections.deque = collections.deque()
        self.fetches: dict[tuple[bytes, int], Fetch] = {}
        self.commits: dict[bytes, Commit] = {}
        self.exempt = False          # never restarted or silenced (the panel)
        self.booted_once = False

    def add_room(self, room: Room) -> None:
        self.rooms.append(room)
        self.room_of[room.id.raw] = room

    def next_seq(self) -> int:
        self.seq = (self.seq + 1) & 0xFFFFFFFF or 1
        return self.seq


def new_stamp(rng: random.Random, previous: int) -> int:
    """A random manifest stamp, never 0 and never the previous one."""
    while True:
        stamp = rng.randrange(1, 1 << 32)
        if stamp != previous:
            return stamp


# ---- the installation's layout: names that exercise the console's columns

def make_device(rng: random.Random, i: int) -> Device:
    mac = bytes([0x02, 0x5A, 0x17, (i >> 8) & 0xFF, i & 0xFF, rng.randrange(256)])
    if i % 17 == 16:
        name = f"Amplifier in rack {i:02d} of the basement"      # longer than the list column
    elif i % 29 == 28:
        name = ""                                               # listed by its id text
    else:
        name = f"Amp {i:02d} {ROOM_WORDS[i % len(ROOM_WORDS)]}"
    d = Device(i, mac, name, bytes([1, 4, i % 100, 7]))
    d.exempt = i == 0
    return d


def make_room(rng: random.Random, d: Device, j: int) -> Room:
    """Room j of device d: sort prefixes, long and empty names, aliases and
    types here and there, random zones and a manifest of varied size."""
    word = ROOM_WORDS[(d.index * 7 + j) % len(ROOM_WORDS)]
    k = d.index * 36 + j
    name = f"{word} {d.index}.{j}"
    if k % 5 == 0:
        name = f"{j + 1:02d}:{name}"                 # sort prefix, listed in full
    if k % 41 == 7:
        name = f"{word} on the upper floor near the stairs {d.index}.{j}"
    if k % 53 == 11:
        name = ""
    alias = f"{word.split()[0].lower()}_{d.index}_{j}"
    if k % 47 == 3:
        alias = f"{word.lower().replace(' ', '_')}_very_long_alias_{d.index}_{j}"
    if k % 59 == 5:
        alias = ""
    rtype = "AMP.01.room" if k % 3 else "HUB.02.room"
    if k % 61 == 9:
        rtype = ""
    if k % 43 == 13:
        rtype = "AMPLIFIER.03.roomservice"
    zone = "".join(rng.choice("01") for _ in range(10))
    flag = "100000000000000" if k % 31 == 0 else "000000000000000"
    room = Room(d.id.service(CLASS_ROOM, j), rtype, name, alias, "1111111111", zone,
                f"room.{j + 1}", flag)
    r = rng.random()
    pad = rng.randrange(10, 700) if r < 0.7 else rng.randrange(1000, 3500) if r < 0.95 else rng.randrange(3500, 6000)
    room.settings = {"input": rng.choice(["analog", "coaxial", "optical"]), "bass": rng.randrange(-12, 13),
                     "treble": rng.randrange(-12, 13), "notes": "n" * pad}
    return room
