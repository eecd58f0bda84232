"""The simulated room devices at work: booting, announcing themselves and
their rooms, stopping, falling silent and coming back, publishing their
rooms' manifests, and answering what the LAN asks of them (device, service
and status requests, actions, joins and leaves). Manifest transfers are in
manifests.py.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional

from tamberlan import (BROADCAST_ID, KIND_REPLY, KIND_STATUS, OP_ACTION, OP_DEVICE_REQUEST,
                       OP_SERVICE_JOIN, OP_SERVICE_LEAVE, OP_SERVICE_REQUEST, OP_STATUS_REQUEST,
                       UNKNOWN_ID, Packet, TbId, device_answer, escape_field, manifest_update,
                       reply_text, service_answer, status_answer)

from .model import ANNOUNCE_PERIOD, Device, Room, make_device, make_room, new_stamp

if TYPE_CHECKING:
    from .sim import Sim


class Installation:
    def __init__(self, sim: "Sim") -> None:
        self.sim = sim
        self.core = sim.core
        self.rng = sim.rng
        self.stats = sim.core.stats
        self.devices: list[Device] = []
        self.dev_of: dict[bytes, Device] = {}
        self.announced_devices: set[bytes] = set()
        self.announced_services: set[bytes] = set()
        for opcode in (OP_DEVICE_REQUEST, OP_SERVICE_REQUEST, OP_STATUS_REQUEST, OP_ACTION,
                       OP_SERVICE_JOIN, OP_SERVICE_LEAVE):
            self.core.on(opcode, self.handle)

    @property
    def panel(self) -> Optional[Device]:
        """Device 0 plays the panel: it keeps the server's published
        manifests and commits to its users; it never restarts."""
        return self.devices[0] if self.devices else None

    def add_device(self, d: Device) -> None:
        self.dev_of[d.mac] = d
        self.core.own_macs.add(d.mac)

    # ---- building the installation

    def build_devices(self, count: int) -> None:
        for i in range(count):
            d = make_device(self.rng, i)
            self.devices.append(d)
            self.add_device(d)

    def build_rooms(self, per_device: int, total: Optional[int]) -> None:
        counts = [per_device] * len(self.devices)
        if total is not None and self.devices:
            base, extra = divmod(total, len(self.devices))
            counts = [base + (1 if i < extra else 0) for i in range(len(self.devices))]
        for d, count in zip(self.devices, counts):
            for j in range(min(count, 36)):
                room = make_room(self.rng, d, j)
                self.publish(room, announce=False)
                d.add_room(room)

    def publish(self, room: Room, announce: bool, d: Optional[Device] = None) -> None:
        room.doc = room.encoded_document()
        room.stamp = new_stamp(self.rng, room.stamp)
        self.stats["manifest_versions_published"] += 1
        if announce and d is not None:
            stamp = room.stamp   # a later version announces itself
            self.core.device_timer(d, 0.1, lambda: self.core.queue(d, manifest_update(room.id, stamp))
                                   if room.stamp == stamp else None)

    # ---- device life

    def announce(self, d: Device, dest: TbId = BROADCAST_ID) -> None:
        self.core.queue(d, device_answer(dest, ip=self.core.ip, version=d.version, name=d.name,
                                         services=[r.id for r in d.rooms]))
        self.announced_devices.add(d.id.raw)
        self.stats["device_answers_sent"] += 1

    def send_service_answer(self, d: Device, room: Room, dest: TbId = BROADCAST_ID) -> None:
        self.core.queue(d, service_answer(room.id, joined=room.joined, stamp=room.stamp, dest=dest,
                                          type=room.type, name=room.name, info=room.info, mask=room.mask,
                                          zone=room.zone, alias=room.alias, magic=room.magic,
                                          flag=room.flag, cover=room.cover, stream=room.stream))
        self.announced_services.add(room.id.raw)
        self.stats["service_answers_sent"] += 1

    def send_status(self, d: Device, room: Room, kind: int = KIND_STATUS) -> None:
        head = "$" + (room.alias or room.id.text)
        text = ":".join([head, "status", escape_field(f"name={room.name}"),
                         escape_field(f"volume={room.volume}"),
                         escape_field(f"source=${room.joined.text if room.joined != UNKNOWN_ID else 'unknown'}")])
        self.core.queue(d, status_answer(room.id, text, kind=kind, volume=room.volume), robust=False)
        self.stats["status_answers_sent"] += 1

    def periodic_announce(self, d: Device) -> None:
        self.announce(d)
        self.core.device_timer(d, ANNOUNCE_PERIOD, lambda: self.periodic_announce(d))

    def boot(self, d: Device, new_nonce: bool = True) -> None:
        if new_nonce:
            old = d.nonce
            while d.nonce in (0, old):
                d.nonce = self.rng.randrange(1, 1 << 32)
            d.seq = 0
        d.state = "up"
        d.epoch += 1
        if d.booted_once:
            for room in d.rooms:     # a restart publishes the stored manifest again
                room.stamp = new_stamp(self.rng, room.stamp)
        d.booted_once = True
        self.announce(d)
        for room in d.rooms:
            self.send_service_answer(d, room)
        if d.index == 0 and self.sim.server.id is not None:
            self.sim.server.panel_sync(d)
        self.core.device_timer(d, ANNOUNCE_PERIOD * (0.5 + self.rng.random() / 2),
                               lambda: self.periodic_announce(d))

    def stop_device(self, d: Device, state: str) -> None:
        d.state = state
        d.epoch += 1
        d.txq.clear()
        self.core.busy.discard(d)
        d.fetches.clear()
        d.commits = {k: c for k, c in d.commits.items() if c.served}

    def come_back(self, d: Device) -> None:
        if d.state != "silent":
            return
        d.state = "up"
        d.epoch += 1
        self.stats["silent_returns"] += 1
        self.announce(d)
        self.core.device_timer(d, ANNOUNCE_PERIOD, lambda: self.periodic_announce(d))

    # ---- answering the LAN

    def targets(self, p: Packet) -> list[Device]:
        """The running devices a packet is for."""
        if p.dest.mac == BROADCAST_ID.mac:
            return [d for d in self.devices if d.state == "up"]
        d = self.dev_of.get(p.dest.mac)
        return [d] if d is not None and d.state == "up" else []

    def handle(self, p: Packet) -> bool:
        for d in self.targets(p):
            self.handle_for(d, p)
        return True

    def handle_for(self, d: Device, p: Packet) -> None:
        op = p.opcode
        if op == OP_DEVICE_REQUEST:
            self.announce(d, p.src.device)
        elif op == OP_SERVICE_REQUEST:
            room = d.room_of.get(p.dest.raw)
            if room is not None:
                self.send_service_answer(d, room, p.src.device)
        elif op == OP_STATUS_REQUEST:
            self.stats["status_requests"] += 1
            rooms = d.rooms if p.dest.klass in (0, 15) else [r for r in d.rooms if r.id == p.dest]
            for room in rooms:
                self.send_status(d, room)
        elif op == OP_ACTION:
            self.on_action(d, p)
        elif op == OP_SERVICE_JOIN:
            j = p.body
            if j.service.raw in d.room_of:
                d.room_of[j.service.raw].joined = j.joined
        elif op == OP_SERVICE_LEAVE:
            leave = p.body
            for room in d.rooms:
                if room.id == leave.service or room.joined == leave.service or leave.service == BROADCAST_ID:
                    room.joined = UNKNOWN_ID

    def on_action(self, d: Device, p: Packet) -> None:
        a = p.body
        room = d.room_of.get(a.target.raw)
        if room is None:
            return
        self.stats["actions_received"] += 1
        if not a.text:
            return
        tokens = a.text.split(":")
        if tokens[:3] == ["room", "volume", "relative"]:
            step = tokens[3] if len(tokens) > 3 else ""
            room.volume = max(0, min(40, room.volume + (1 if step == "plus" else -1 if step == "minus" else 0)))
        sender = self.sim.server.services.get(a.sender.raw, {}).get("alias") or a.sender.text
        text = reply_text(room.alias or room.id.text, sender, a.text, "ok")
        self.core.queue(d, status_answer(room.id, text, kind=KIND_REPLY, volume=room.volume), robust=False)
        self.stats["action_replies"] += 1
