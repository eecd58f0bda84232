"""The menu client for people (tools/tamber_menu_client.py) and its library
against the real server: discovery from the peer namespace, the --json
mode's windows, and a rename dialog answered by number and text."""

from __future__ import annotations

import json
import os
import select
import subprocess
import sys
import time

from lanpeer import PEER_IP, REPO, SERVER_IP, LanTestCase, scaled
from tamberlan.menu_client import MenuClient, discover

TOOL = REPO / "tools" / "tamber_menu_client.py"


class MenuClientToolTest(LanTestCase):
    def lan_options(self):
        return {"ini": {"synology/arch": "x64"}}

    def setUp(self):
        super().setUp()
        self.lan.wait_ready()

    def tool(self, *args: str, stdin=subprocess.DEVNULL) -> subprocess.Popen:
        env = dict(os.environ, PYTHONPATH=str(REPO / "tools"))
        proc = subprocess.Popen([sys.executable, str(TOOL), "--netns", self.lan.peer_ns, *args],
                                stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env)
        self.addCleanup(self.end, proc)
        return proc

    @staticmethod
    def end(proc: subprocess.Popen) -> None:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            if pipe:
                pipe.close()

    def test_discovery_answers_from_the_peer_namespace(self):
        ip = None
        deadline = time.monotonic() + scaled(10)
        while ip is None and time.monotonic() < deadline:   # the beacon may open late
            ip = discover(1.0, bind_addr=PEER_IP, netns=self.lan.peer_ns)
        self.assertEqual(ip, SERVER_IP)

    def test_json_mode_prints_the_guest_windows_whole(self):
        proc = self.tool("--json", "--duration", str(scaled(4)), "--windows", "0,1,4,7")
        out, err = proc.communicate(timeout=scaled(30))
        self.assertEqual(proc.returncode, 0, err.decode())
        last = {}
        for line in out.decode().splitlines():
            w = json.loads(line)
            last[w["window"]] = w
        self.assertEqual(sorted(last), [0, 1, 4, 7], err.decode())
        users = last[0]
        self.assertEqual(users["item_count"], len(users["items"]))
        self.assertEqual([u["text"] for u in users["items"]][:2], ["User 01", "User 02"])
        self.assertTrue(all(u["action"].startswith("#M") for u in users["items"]))
        self.assertEqual(last[4]["path"], "Home")

    def test_rename_dialog_by_number_and_text(self):
        proc = self.tool("--windows", "0,6", stdin=subprocess.PIPE)
        shown = b""

        def wait_shown(text: bytes, timeout: float = 10.0) -> None:
            nonlocal shown
            deadline = time.monotonic() + scaled(timeout)
            while text not in shown:
                left = deadline - time.monotonic()
                self.assertGreater(left, 0, f"no {text!r} in:\n{shown.decode()}")
                ready, _, _ = select.select([proc.stdout], [], [], left)
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    self.assertTrue(chunk, f"the tool ended:\n{shown.decode()}")
                    shown += chunk

        wait_shown(b"0.1   action   User 02")
        proc.stdin.write(b"p 0.1\n")
        proc.stdin.flush()
        wait_shown(b"6.0   edit     'User 02'")
        proc.stdin.write(b"d Guest room\n")
        proc.stdin.flush()
        wait_shown(b"0.1   action   Guest room")
        proc.stdin.write(b"q\n")
        proc.stdin.flush()
        self.assertEqual(proc.wait(scaled(10)), 0)

        # Another client sees the new name as well, and nothing spliced.
        client = MenuClient(SERVER_IP, netns=self.lan.peer_ns).connect(scaled(5))
        self.addCleanup(client.close)
        client.refresh()
        client.wait_for(lambda c: c.find_item(0, text="Guest room"), scaled(10), "the new name")
        self.assertEqual(client.bad_count, 0)
