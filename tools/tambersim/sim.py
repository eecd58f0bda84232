"""The simulator: its parts wired together and the run's phases.

    start   find the server (the panel sends a device request)
    boot    console clients connect, devices boot over the ramp
    music   (--music) files, icecast2 and radio lists of the sources
    churn   the main phase: churn, datagram loss, hostile traffic; with
            --music the audio rooms, station changes and menu clients too
    settle  no churn or loss; every device up again; the rooms end
    check   console lists and manifest store against the installation
    hold    stay on the LAN a while longer
"""

from __future__ import annotations

import argparse
import random
import time
from pathlib import Path
from typing import Any, Optional

from tamberlan import BROADCAST_ID, device_request

from .checks import Checks
from .churn import Churn
from .consoles import Consoles
from .core import Core, log
from .devices import Installation
from .hostile import Hostile
from .manifests import ManifestTransfer
from .model import Device
from .music import Music
from .server import ServerView


class Sim:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.rng = random.Random(args.seed)
        self.report: dict[str, Any] = {}
        self.core = Core(self.rng, args.ip, args.server_ip)
        self.installation = Installation(self)
        self.server = ServerView(self)
        self.manifests = ManifestTransfer(self)
        self.consoles = Consoles(self.core)
        self.churn = Churn(self, args.churn)
        self.hostile: Optional[Hostile] = None
        self.checks = Checks(self)
        self.music: Optional[Music] = Music(self) if args.music else None

    def request_stop(self) -> None:
        self.core.stop_requested = True

    def find_server(self) -> None:
        """The server first: its device id, address and services. The panel
        (device 0) asks, so that no extra device takes a registry entry."""
        args, core, installation = self.args, self.core, self.installation
        if installation.devices:
            probe = installation.devices[0]
        else:
            probe = Device(-1, bytes([0x02, 0x5A, 0x17, 0xFF, 0xFF, self.rng.randrange(256)]), "probe", bytes(4))
            installation.add_device(probe)
        probe.nonce = self.rng.randrange(1, 1 << 32)
        probe.state = "up"
        core.queue(probe, device_request(BROADCAST_ID))
        if not core.run_until(lambda: self.server.id is not None, args.server_timeout):
            log("no device answer from the server")
            self.report["error"] = "server not found"
        probe.state = "off"
        probe.txq.clear()
        core.busy.discard(probe)

    def run(self) -> dict:
        try:
            return self.phases()
        finally:
            if self.music is not None:
                self.music.close()

    def phases(self) -> dict:
        args, core, installation = self.args, self.core, self.installation
        core.set_phase("start")
        core.at(1.0, self.manifests.check_timeouts)
        installation.build_devices(args.devices)
        self.find_server()
        if args.fill_registry and self.server.id is not None:
            local = len(self.server.services)
            args.total_services = max(0, 1024 - local)
            log(f"filling the registry: server has {local} services, devices get {args.total_services}")
        installation.build_rooms(args.services_per_device, args.total_services)
        if self.music is not None and self.server.id is None:
            self.music.close()
            self.music = None
        if self.music is not None:
            core.set_phase("music")
            self.music.prepare()

        core.set_phase("boot")
        for c in range(args.consoles):
            self.consoles.connect(c, feed=True)
        if args.hostile:
            self.hostile = Hostile(self)
            self.hostile.start(args.hostile_rate)
        for i, d in enumerate(installation.devices):
            delay = args.ramp * i / max(1, len(installation.devices))
            core.at(delay, lambda d=d: installation.boot(d) if d.state == "off" else None)

        core.drop = args.drop
        core.set_phase("churn")
        self.churn.start()
        core.at(min(args.ramp + 2.0, args.duration), self.churn.schedule)
        if self.music is not None:
            self.music.start(args.duration + args.settle)
        core.run_for(args.duration)
        self.churn.stop()
        if self.music is not None:
            self.music.stop_changes()
        core.drop = 0.0
        if self.hostile is not None:
            self.hostile.stop()

        core.set_phase("settle")
        for d in installation.devices:
            if d.state == "silent":
                installation.come_back(d)
            elif d.state == "off":
                installation.boot(d)
        core.run_for(args.settle)
        if self.music is not None:
            self.music.finish()
            self.report["music"] = self.music.summary()

        if args.check:
            core.set_phase("check")
            console = self.consoles.first_open()
            if console is None and not args.consoles:
                console = self.consoles.connect(len(self.consoles.clients), feed=False)
            if console is None:
                self.report["lists"] = {"ok": False, "error": "no console client"}
            else:
                self.report["lists"] = self.checks.check_lists(console)
            if args.manifest_dir:
                # The store writes what it fetched in its own time: a loaded
                # machine may still be at the last manifests when the settle
                # ends. Another settle's length is allowed, and reported.
                began = time.monotonic()
                store = self.checks.check_manifests(Path(args.manifest_dir))
                while not store["ok"] and time.monotonic() - began < args.settle:
                    core.run_for(1.0)
                    store = self.checks.check_manifests(Path(args.manifest_dir))
                store["waited_s"] = round(time.monotonic() - began, 1)
                self.report["store"] = store
        core.set_phase("hold")
        core.run_for(args.hold)
        core.set_phase("end")
        return self.checks.summary(self.hostile)
