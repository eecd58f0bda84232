"""Churn: random events at a given rate while the main phase runs —
restarts with a new boot nonce, renames, joins and leaves, actions to the
server's users, devices that fall silent and come back, commits of new user
names, status answers.
"""

from __future__ import annotations

import collections
from typing import TYPE_CHECKING

from tamberlan import UNKNOWN_ID, action, service_join, service_leave

from .model import ROOM_WORDS

if TYPE_CHECKING:
    from .sim import Sim

KINDS = ["restart", "rename", "join", "leave", "action", "silent", "commit", "status"]
WEIGHTS = [2, 3, 2, 1, 3, 1, 1, 1]


class Churn:
    def __init__(self, sim: "Sim", rate: float) -> None:
        self.sim = sim
        self.core = sim.core
        self.rng = sim.rng
        self.rate = rate
        self.on = False
        self.counts: collections.Counter = collections.Counter()
        self.rename_counter = 0

    def start(self) -> None:
        self.on = True

    def stop(self) -> None:
        self.on = False

    def schedule(self) -> None:
        if not self.on or self.rate <= 0:
            return
        self.core.at(self.rng.expovariate(self.rate), self.event)

    def event(self) -> None:
        if not self.on:
            return
        self.schedule()
        installation = self.sim.installation
        up = [d for d in installation.devices if d.state == "up"]
        if not up:
            return
        kind = self.rng.choices(KINDS, WEIGHTS)[0]
        d = self.rng.choice(up)
        if kind in ("restart", "silent") and d.exempt:
            kind = "rename"
        users = self.sim.server.users()
        if kind in ("join", "action", "commit") and not users:
            kind = "rename"
        if not d.rooms and kind in ("rename", "join", "leave", "action", "status"):
            kind = "restart" if not d.exempt else "commit"
        self.counts[kind] += 1
        room = self.rng.choice(d.rooms) if d.rooms else None
        if kind == "restart":
            installation.stop_device(d, "off")
            self.core.at(self.rng.uniform(0.5, 3.0), lambda: installation.boot(d) if d.state == "off" else None)
        elif kind == "silent":
            installation.stop_device(d, "silent")
            self.core.at(self.rng.uniform(5.0, 40.0), lambda: installation.come_back(d) if self.on else None)
        elif kind == "rename":
            self.rename_counter += 1
            word = ROOM_WORDS[self.rng.randrange(len(ROOM_WORDS))]
            room.name = f"{word} {d.index}.{room.id.index} r{self.rename_counter}"
            if self.rng.random() < 0.3:
                room.alias = f"{word.split()[0].lower()}_{d.index}_{room.id.index}_{self.rename_counter % 1000}"
            installation.publish(room, announce=True, d=d)
            installation.send_service_answer(d, room)
            installation.send_status(d, room)
        elif kind == "join":
            user = self.rng.choice(users)
            room.joined = user
            self.core.queue(d, service_join(room.id, user))
        elif kind == "leave":
            room.joined = UNKNOWN_ID
            self.core.queue(d, service_leave(room.id))
        elif kind == "action":
            user = self.rng.choice(users)
            text = self.rng.choice(["user:volume:plus", "user:volume:minus", "name:get",
                                    "user:volume:set:12", "room:volume:plus", "user:nosuch"])
            self.core.queue(d, action(user, text, sender=room.id, room=room.id))
            self.core.stats["actions_sent"] += 1
        elif kind == "commit":
            self.sim.manifests.commit_to_user(installation.devices[0], self.rng.choice(users))
        elif kind == "status":
            installation.send_status(d, room)
