"""End to end, CI-sized: the audio, source and menu layers at once. The
server (arch = max) against a simulated installation with churn, eight
sources playing tones from local files and icecast2 streams, rooms
(tamber_room) asking for them with 1 % loss while the stations change every
20 s, and menu clients over TCP and the WebSocket browsing and tapping.

The simulator (tools/tamber_sim.py --music) tells from the rooms' tone logs
which station each room hears and from when. Only correctness is asserted
here; the figures (latencies, pacing, memory, ticks) are printed by
`SOAK_MODE=music bench/soak.sh`.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

from audio_kit import have_tools, room_path
from lanpeer import REPO, LanTestCase, scaled

SIM = REPO / "tools" / "tamber_sim.py"
# A sanitizer build is a debug build with every access checked: its audio
# keeps no real-time promise, so only what does not depend on time is
# asserted there (the sanitizers themselves are what that run is for).
SANITIZED = bool(os.environ.get("TAMBER_SANITIZED"))


def brief(music: dict) -> str:
    """The report without the long per-room lists, for a failure message."""
    rooms = [{k: v for k, v in r.items() if k not in ("jitter_us", "sample_rates")} for r in music["rooms"]]
    return json.dumps({**music, "rooms": rooms, "stations": None}, indent=1, default=str)[:6000]


class MusicSoakTest(LanTestCase):
    def lan_options(self):
        return {"ini": {"synology/arch": "max"}}

    def setUp(self):
        if not have_tools("ffmpeg", "icecast2"):
            self.skipTest("needs ffmpeg and icecast2 (scripts/install-deps.sh)")
        if not room_path().exists():
            self.skipTest(f"{room_path()} is not built")
        super().setUp()

    def test_sources_rooms_station_changes_and_menu_clients_at_once(self):
        self.lan.wait_ready()
        time.sleep(11)   # past the adaptation of the stored masks (see test_soak)
        devices, services, rooms, menu, web = 20, 15, 16, 12, 4
        duration, settle = 60, scaled(15)
        report = self.lan.dir / "sim.json"
        cmd = [sys.executable, str(SIM), "--netns", self.lan.peer_ns, "--report", str(report),
               "--devices", devices, "--services-per-device", services, "--consoles", 2, "--churn", 1,
               "--drop", 0.01, "--duration", duration, "--ramp", 5, "--settle", settle, "--check",
               "--manifest-dir", self.lan.manifest_dir, "--music", "--audio-rooms", rooms,
               "--room-drop", 0.01, "--room-binary", room_path(), "--change-every", 20,
               "--menu-clients", menu, "--web-clients", web, "--browse-every", 3]
        done = subprocess.run(list(map(str, cmd)), capture_output=True, text=True,
                              timeout=scaled(duration + settle + 240))
        self.assertEqual(done.returncode, 0, f"simulator failed:\n{done.stdout}{done.stderr}")
        r = json.loads(report.read_text())
        self.lan.assert_running()

        for kind in ("devices", "services"):
            with self.subTest(list=kind):
                self.assertTrue(r["lists"][kind]["ok"], json.dumps(r["lists"][kind], indent=1))
        with self.subTest("manifests on disk and listed"):
            self.assertTrue(r["store"]["ok"], json.dumps(r["store"], indent=1)[:4000])

        music = r["music"]
        self.assertEqual(music["room_errors"], [], brief(music))
        self.assertEqual(len(music["rooms"]), rooms)
        with self.subTest("every room got its stream, lost packets recovered"):
            for room in music["rooms"]:
                self.assertGreater(room["positions"], 1000, brief(music))
                self.assertGreater(room["recovered"], 0, brief(music))
                if not SANITIZED:
                    self.assertGreaterEqual(room["delivered"], 0.999, brief(music))
        with self.subTest("every station change heard, the right source only"):
            self.assertGreaterEqual(music["station_changes"], 8)
            self.assertEqual(music["changes_unheard"], 0, brief(music))
            self.assertEqual(music["changes_heard"], music["changes_expected"], brief(music))
            self.assertEqual((music["foreign_windows"], music["stray_windows"]), (0, 0), brief(music))
        if not SANITIZED:
            with self.subTest("local files never run dry"):
                self.assertEqual(music["file_underruns"], 0, brief(music))
        menus = music["menus"]
        with self.subTest("menu clients read whole JSON objects"):
            self.assertEqual((menus["clients"], menus["connect_errors"]), (menu + web, []))
            # The server's lines on its clients, in order, to tell why one ended.
            ended = [line for line in self.lan.lines("stdout")
                     if any(k in line for k in ("Client with", "Closing client", "Socket error"))]
            self.assertEqual((menus["bad_lines"], menus["lf_messages"], menus["closed"]), (0, 0, 0),
                             json.dumps(menus, indent=1) + "\nthe server:\n" + "\n".join(ended[:80]))
            self.assertGreater(menus["objects_per_client_min"], 100, json.dumps(menus, indent=1))
            self.assertGreater(menus["browse_steps"], 100)

        self.lan.assert_running()
        self.assertEqual(self.lan.stop(timeout=10), 0, self.lan.output_tail())


if __name__ == "__main__":
    import unittest
    unittest.main()
