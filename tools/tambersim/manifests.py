"""Manifest transfers of the simulated devices, both sides: as owner they
serve their rooms' published documents and the documents they commit, in
1024-byte chunks; as requester they fetch documents committed to their rooms
(and apply them) and, on the panel, the server's published manifests, with
the protocol's retries. Commits of new user names to the server start here.
"""

from __future__ import annotations

import json
import time
from typing import TYPE_CHECKING, Callable

from tamberlan import (CHUNK, KEY_COMMIT, KEY_UPDATE, OP_MANIFEST_ANSWER, OP_MANIFEST_COMMIT,
                       OP_MANIFEST_REQUEST, OP_MANIFEST_UPDATE, Packet, TbId, manifest_answer,
                       manifest_commit, manifest_request)

from .model import DOC_LIMIT, FETCH_TIMEOUT, FETCH_TRIES, Commit, Device, Fetch, new_stamp

if TYPE_CHECKING:
    from .sim import Sim


class ManifestTransfer:
    def __init__(self, sim: "Sim") -> None:
        self.sim = sim
        self.core = sim.core
        self.rng = sim.rng
        self.stats = sim.core.stats
        self.commit_counter = 0
        self.core.on(OP_MANIFEST_REQUEST, self.per_device(self.on_request))
        self.core.on(OP_MANIFEST_ANSWER, self.per_device(self.on_answer))
        self.core.on(OP_MANIFEST_UPDATE, self.per_device(self.on_update))
        self.core.on(OP_MANIFEST_COMMIT, self.per_device(self.on_commit))

    def per_device(self, fn: Callable[[Device, Packet], None]) -> Callable[[Packet], bool]:
        def handle(p: Packet) -> bool:
            for d in self.sim.installation.targets(p):
                fn(d, p)
            return True
        return handle

    # ---- owner side

    def on_request(self, d: Device, p: Packet) -> None:
        r = p.body
        doc = None
        if r.key == KEY_UPDATE:
            room = d.room_of.get(r.service.raw)
            if room is not None and room.stamp == r.stamp:
                doc = room.doc
        elif r.key == KEY_COMMIT:
            commit = d.commits.get(r.service.raw)
            if commit is not None and commit.stamp == r.stamp:
                doc = commit.doc
        if doc is None:
            self.stats["manifest_requests_refused"] += 1
            return
        if r.token >= len(doc):
            self.stats["manifest_requests_refused"] += 1
            return
        chunk = doc[r.token:r.token + CHUNK]
        self.core.queue(d, manifest_answer(p.src.device, r.service, r.key, r.stamp, r.token, chunk, len(doc)))
        self.stats["manifest_chunks_served"] += 1
        if r.token + len(chunk) == len(doc):
            if r.key == KEY_UPDATE:
                self.stats["manifests_served"] += 1
            else:
                commit = d.commits[r.service.raw]
                if not commit.served:
                    commit.served = True
                    self.stats["commits_served"] += 1
                self.sim.server.expected_names[r.service.raw] = commit.name

    def commit_to_user(self, d: Device, user: TbId) -> None:
        """Offers the user's manifest with a new name (the server fetches it
        from d, stores and publishes it)."""
        if d.state != "up":
            return
        self.commit_counter += 1
        name = f"Soak U{user.index + 1:02d} n{self.commit_counter}"
        base: dict = {}
        docs = self.sim.server.docs
        if user.raw in docs:
            try:
                base = json.loads(docs[user.raw][1].rstrip(b"\0"))
            except ValueError:
                base = {}
        if not isinstance(base, dict):
            base = {}
        service = base.get("service") if isinstance(base.get("service"), dict) else {}
        service["name"] = name
        base["service"] = service
        doc = json.dumps(base, separators=(",", ":")).encode() + b"\0"
        previous = d.commits.get(user.raw)
        commit = Commit(user, doc, new_stamp(self.rng, previous.stamp if previous else 0), name)
        d.commits[user.raw] = commit
        self.core.queue(d, manifest_commit(user, commit.stamp))
        self.stats["commits_sent"] += 1

    # ---- requester side

    def on_update(self, d: Device, p: Packet) -> None:
        u = p.body
        # The panel keeps the published manifests of the server's services.
        server = self.sim.server
        if d.index == 0 and server.id is not None and u.service.mac == server.id.mac:
            server.fetch_doc(d, u.service, u.stamp, p.src.device)

    def on_commit(self, d: Device, p: Packet) -> None:
        c = p.body
        if c.service.raw in d.room_of:
            self.start_fetch(d, c.service, KEY_COMMIT, c.stamp, p.src.device,
                             lambda doc, d=d, sid=c.service: self.apply_commit(d, sid, doc))

    def start_fetch(self, d: Device, service: TbId, key: int, stamp: int, source: TbId,
                    done: Callable[[bytes], None]) -> None:
        f = Fetch(service, key, stamp, source, done)
        d.fetches[(service.raw, key)] = f
        self.stats["fetches_started"] += 1
        self.send_request(d, f)

    def send_request(self, d: Device, f: Fetch) -> None:
        f.deadline = time.monotonic() + FETCH_TIMEOUT
        self.core.queue(d, manifest_request(f.source, f.service, f.key, f.stamp, f.token))

    def on_answer(self, d: Device, p: Packet) -> None:
        a = p.body
        f = d.fetches.get((a.service.raw, a.key))
        if f is None or p.src.mac != f.source.mac or a.stamp != f.stamp or a.token != f.token:
            self.stats["manifest_answers_ignored"] += 1
            return
        if a.total < 1 or a.total > DOC_LIMIT or (f.token and a.total != f.total):
            self.stats["manifest_answers_ignored"] += 1
            return
        if f.token == 0:
            f.total = a.total
            f.buffer = bytearray()
        f.buffer += a.data
        f.token += len(a.data)
        f.tries = FETCH_TRIES
        if f.token < f.total:
            self.send_request(d, f)
            return
        del d.fetches[(a.service.raw, a.key)]
        self.stats["fetches_completed"] += 1
        f.done(bytes(f.buffer))

    def check_timeouts(self) -> None:
        """Every second: asks again for chunks that did not come, gives up
        after the last try."""
        now = time.monotonic()
        for d in self.sim.installation.devices:
            for key, f in list(d.fetches.items()):
                if now < f.deadline:
                    continue
                f.tries -= 1
                if f.tries < 1:
                    del d.fetches[key]
                    self.stats["fetches_failed"] += 1
                else:
                    self.stats["fetch_retries"] += 1
                    self.send_request(d, f)
        self.core.at(1.0, self.check_timeouts)

    def apply_commit(self, d: Device, sid: TbId, doc: bytes) -> None:
        """A document committed to one of our rooms: take name and alias,
        publish the accepted version."""
        room = d.room_of.get(sid.raw)
        if room is None:
            return
        self.stats["commits_received"] += 1
        try:
            obj = json.loads(doc.rstrip(b"\0"))
            service = obj.get("service", {}) if isinstance(obj, dict) else {}
        except ValueError:
            self.stats["commits_unparsable"] += 1
            return
        if isinstance(service, dict):
            room.name = str(service.get("name", room.name))[:63]
            room.alias = str(service.get("alias", room.alias))[:31]
        installation = self.sim.installation
        installation.publish(room, announce=True, d=d)
        installation.send_service_answer(d, room)
