"""What the simulated installation knows of the server: its device id, boot
nonce and address, the services it announced with their texts and stamps,
the manifests of those services (fetched by the panel, device 0), the names
committed to its users, and the syslog messages it sent.
"""

from __future__ import annotations

import collections
from typing import TYPE_CHECKING, Optional

from tamberlan import (CLASS_USER, KEY_UPDATE, OP_DEVICE_ANSWER, OP_SERVICE_ANSWER, OP_SYSLOG, Packet, TbId,
                       service_request)

from .core import log
from .model import Device

if TYPE_CHECKING:
    from .sim import Sim


class ServerView:
    def __init__(self, sim: "Sim") -> None:
        self.sim = sim
        self.core = sim.core
        self.stats = sim.core.stats
        self.id: Optional[TbId] = None
        self.nonce: Optional[int] = None
        self.services: dict[bytes, dict] = {}            # id -> texts of the last answer
        self.docs: dict[bytes, tuple[int, bytes]] = {}   # id -> (stamp, document) fetched
        self.expected_names: dict[bytes, str] = {}       # user -> last committed name served
        self.syslog: collections.Counter = collections.Counter()
        self.core.on(OP_SYSLOG, self.on_syslog)
        self.core.on(OP_DEVICE_ANSWER, self.on_device_answer)
        self.core.on(OP_SERVICE_ANSWER, self.on_service_answer)

    def on_syslog(self, p: Packet) -> bool:
        e = p.body
        self.syslog[f"{e.level} {e.origin}:{e.message}" if e.level else e.text] += 1
        return True

    def on_device_answer(self, p: Packet) -> bool:
        a = p.body
        if a.ip != self.core.server_ip:
            return True
        first = self.id is None
        self.id = p.src.device
        self.core.unicast[self.id.mac] = self.core.server_ip
        installation = self.sim.installation
        if self.nonce is not None and p.nonce != self.nonce:
            self.stats["server_restarts_seen"] += 1
            for d in installation.devices:
                if d.state == "up":
                    self.core.device_timer(d, self.sim.rng.randrange(10) * 0.1,
                                           lambda d=d: installation.announce(d))
        self.nonce = p.nonce
        panel = installation.panel
        for sid in a.services:
            if sid.raw not in self.services:
                self.services[sid.raw] = {}
                if panel is not None and panel.state == "up":
                    self.core.queue(panel, service_request(sid))
        if first:
            log(f"server {self.id} at {a.ip}, {len(a.services)} services announced")
        return True

    def on_service_answer(self, p: Packet) -> bool:
        if self.id is None or p.src.mac != self.id.mac:
            return True
        a = p.body
        info = self.services.setdefault(a.service.raw, {})
        info.update(name=a.name, alias=a.alias, type=a.type, stamp=a.stamp)
        panel = self.sim.installation.panel
        if panel is not None and panel.state == "up" and a.stamp:
            self.fetch_doc(panel, a.service, a.stamp, p.src.device)
        return True

    def users(self) -> list[TbId]:
        return [TbId(raw) for raw in self.services if raw[0] == CLASS_USER]

    # ---- the panel keeps the server's published manifests

    def panel_sync(self, d: Device) -> None:
        """The panel asks for every service the server announced, to learn
        their stamps and fetch their manifests."""
        for raw in self.services:
            self.core.queue(d, service_request(TbId(raw)))

    def fetch_doc(self, d: Device, service: TbId, stamp: int, source: TbId) -> None:
        running = d.fetches.get((service.raw, KEY_UPDATE))
        known = self.docs.get(service.raw)
        if (running is not None and running.stamp == stamp) or (known is not None and known[0] == stamp):
            return

        def done(doc: bytes) -> None:
            self.docs[service.raw] = (stamp, doc)
        self.sim.manifests.start_fetch(d, service, KEY_UPDATE, stamp, source, done)
