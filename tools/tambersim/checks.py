"""The checks after the settle phase and the report: the console's device
and service lists and the server's manifest store against what the
installation announced, published and committed.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional

from tamberlan import TbId

from .consoles import Console
from .hostile import Hostile

if TYPE_CHECKING:
    from .sim import Sim


class Checks:
    def __init__(self, sim: "Sim") -> None:
        self.sim = sim
        self.core = sim.core
        self.installation = sim.installation
        self.server = sim.server

    def expected_devices(self) -> dict[str, tuple[str, str, str]]:
        out = {}
        for d in self.installation.devices:
            v = d.version
            out[d.id.text] = (self.core.ip, (d.name or d.id.text)[:26],
                              f"{v[0]:03d}-{v[1]:02d}.{v[2]:02d}.{v[3]:02d}")
        return out

    def expected_services(self) -> dict[str, tuple[str, str, str]]:
        out = {}
        for d in self.installation.devices:
            for r in d.rooms:
                out[r.id.text] = ((r.alias or r.id.text)[:17], (r.name or r.id.text)[:26],
                                  (r.type or "type not set")[:14])
        return out

    def check_lists(self, console: Console) -> dict:
        result: dict[str, Any] = {}
        for kind in ("devices", "services"):
            console.start_list(kind)
            ok = self.core.run_until(lambda: kind in console.list_done or console.closed, 120)
            rows = console.list_done.get(kind, [])
            if not ok or console.closed:
                result[kind] = {"ok": False, "error": "list not received", "rows": len(rows)}
                continue
            sim_macs = {d.mac for d in self.installation.devices}
            listed: dict[str, tuple[str, ...]] = {}
            others = 0
            for row in rows:
                ident = row[5:20].strip()
                if kind == "devices":
                    fields = (row[20:38].strip(), row[38:64].rstrip(), row[64:].strip())
                else:
                    fields = (row[21:38].rstrip(), row[38:64].rstrip(), row[64:78].rstrip())
                if TbId.parse(ident).mac in sim_macs:
                    if ident in listed:
                        self.core.stats["duplicate_rows"] += 1
                    listed[ident] = fields
                else:
                    others += 1
                    if kind == "services" and TbId.parse(ident).raw in self.server.expected_names:
                        listed[ident] = fields
            expected = self.expected_devices() if kind == "devices" else self.expected_services()
            if kind == "services":
                for raw, name in self.server.expected_names.items():
                    expected[TbId(raw).text] = None  # only the name is compared
            missing = sorted(set(expected) - set(listed))
            unexpected = sorted(i for i in listed if i not in expected)
            mismatch = []
            for ident, want in expected.items():
                got = listed.get(ident)
                if got is None:
                    continue
                if want is None:
                    name = self.server.expected_names[TbId.parse(ident).raw][:26]
                    if got[1] != name:
                        mismatch.append([ident, name, got[1]])
                elif tuple(x.rstrip() for x in want) != got:
                    mismatch.append([ident, list(want), list(got)])
            result[kind] = {"ok": not missing and not unexpected and not mismatch,
                            "expected": len(expected), "listed": len(listed), "rows": len(rows),
                            "other_rows": others, "missing": missing[:20], "missing_count": len(missing),
                            "unexpected": unexpected[:20], "mismatch": mismatch[:20],
                            "mismatch_count": len(mismatch)}
        return result

    def check_manifests(self, directory: Path) -> dict:
        listing: dict[str, str] = {}
        try:
            data = json.loads((directory / "FFFFFFFFFFFFFF.kst").read_bytes())
            listing = {e["id"]: e["stamp"] for e in data["service_list"]}
        except (OSError, ValueError, KeyError, TypeError) as e:
            listing_error = str(e)
        else:
            listing_error = ""
        rooms = [(d, r) for d in self.installation.devices for r in d.rooms]
        on_disk, listed, missing, stale, unlisted = 0, 0, [], [], []
        for d, r in rooms:
            try:
                content = (directory / f"{r.id.text}.kst").read_bytes()
            except OSError:
                missing.append(r.id.text)
                continue
            if content == r.doc[:-1]:
                on_disk += 1
            else:
                stale.append(r.id.text)
            if listing.get(r.id.text) == f"{r.stamp:08X}":
                listed += 1
            else:
                unlisted.append([r.id.text, f"{r.stamp:08X}", listing.get(r.id.text)])
        users = {}
        for raw, name in self.server.expected_names.items():
            sid = TbId(raw)
            try:
                stored = json.loads((directory / f"{sid.text}.kst").read_bytes())
                disk_name = stored.get("service", {}).get("name")
            except (OSError, ValueError, AttributeError):
                disk_name = None
            published = self.server.docs.get(raw)
            pub_name = None
            if published:
                try:
                    pub_name = json.loads(published[1].rstrip(b"\0")).get("service", {}).get("name")
                except (ValueError, AttributeError):
                    pub_name = None
            users[sid.text] = {"committed": name, "on_disk": disk_name, "published": pub_name,
                               "ok": disk_name == name and pub_name == name}
        return {"rooms": len(rooms), "on_disk": on_disk, "listed_with_stamp": listed,
                "missing": missing[:20], "missing_count": len(missing), "stale": stale[:20],
                "stale_count": len(stale), "unlisted": unlisted[:20], "unlisted_count": len(unlisted),
                "listing_error": listing_error,
                "commits": users, "commits_ok": sum(1 for u in users.values() if u["ok"]),
                "ok": on_disk == len(rooms) and listed == len(rooms) and all(u["ok"] for u in users.values())}

    def summary(self, hostile: Optional[Hostile]) -> dict:
        """The JSON report."""
        consoles = self.sim.consoles.summary()
        r = {
            "devices": len(self.installation.devices),
            "services": sum(len(d.rooms) for d in self.installation.devices),
            "devices_announced": len(self.installation.announced_devices),
            "services_announced": len(self.installation.announced_services),
            "server": {"id": self.server.id.text if self.server.id else None,
                       "services": len(self.server.services)},
            "manifests": {
                "versions_published": self.core.stats["manifest_versions_published"],
                "served_to_server": self.core.stats["manifests_served"],
                "chunks_served": self.core.stats["manifest_chunks_served"],
                "commits_sent": self.core.stats["commits_sent"],
                "commits_served": self.core.stats["commits_served"],
                "fetches_completed": self.core.stats["fetches_completed"],
                "fetches_failed": self.core.stats["fetches_failed"],
                "fetch_retries": self.core.stats["fetch_retries"],
            },
            "packets_sent": dict(self.core.sent_ops),
            "packets_received": dict(self.core.recv_ops),
            "datagrams_sent": self.core.stats["datagrams_sent"],
            "datagrams_received": self.core.stats["datagrams_received"],
            "dropped_out": self.core.stats["dropped_out"],
            "dropped_in": self.core.stats["dropped_in"],
            "churn": dict(self.sim.churn.counts),
            "consoles": consoles,
            "hostile": {"sent": self.core.stats["hostile_sent"],
                        "by_opcode": dict(hostile.sent) if hostile else {},
                        "console_lines": self.core.stats["hostile_console_lines"],
                        "console_udp": self.core.stats["hostile_console_udp"],
                        "audio_port": self.core.stats["hostile_audio_port"],
                        "clients": dict(hostile.clients.counts) if hostile and hostile.clients else {}},
            "server_syslog": {"count": sum(self.server.syslog.values()),
                              "top": self.server.syslog.most_common(25)},
            "stats": dict(self.core.stats),
            "phases": self.core.phases,
        }
        r.update(self.sim.report)
        return r
