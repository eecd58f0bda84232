"""Kit for the web panel in a real browser: Debian's Chromium driven by
playwright-core (tests/browser/driver.mjs, installed with `npm ci` there) and
the panel's files with a WebSocket to the menu server, both in the peer
namespace of the virtual LAN. The browser never runs on the machine's own
network.

    web = lan_web(lan)                          # http://127.0.0.1:8080/ in the peer namespace
    browser = Browser(lan)
    browser.page("a", web.url, 390, 844)
    browser.run("a", "await page.getByRole('tab', {name: 'Rooms'}).click()")

The panel is served by tools/web_bridge.py, a stand-in for the server's own
web listener, unless TAMBER_WEB_URL names the server's listener (for
example http://10.213.0.1:8080/).
"""

from __future__ import annotations

import json
import os
import select
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Optional

from lanpeer import REPO, SERVER_IP, VirtualLan, scaled

BROWSER_DIR = REPO / "tests" / "browser"
DRIVER = BROWSER_DIR / "driver.mjs"
BRIDGE = REPO / "tools" / "web_bridge.py"
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
BRIDGE_PORT = 8080


def browser_missing() -> Optional[str]:
    """Why the browser tests cannot run, or None when they can."""
    if not Path(CHROMIUM).exists():
        return f"chromium is not installed ({CHROMIUM}; apt-get install chromium)"
    if not shutil.which("node"):
        return "node is not installed"
    if not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
        return "playwright-core is not installed (npm ci --prefix tests/browser)"
    return None


class WebBridge:
    """tools/web_bridge.py in the peer namespace."""

    def __init__(self, lan: VirtualLan, port: int = BRIDGE_PORT) -> None:
        self.url = f"http://127.0.0.1:{port}/"
        env = dict(os.environ, PYTHONPATH=str(REPO / "tools"))
        self.proc = subprocess.Popen(["ip", "netns", "exec", lan.peer_ns, sys.executable, str(BRIDGE),
                                      "--server", SERVER_IP, "--port", str(port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env)
        lan.add_cleanup(self.close)
        ready, _, _ = select.select([self.proc.stdout], [], [], scaled(10))
        line = self.proc.stdout.readline() if ready else ""
        if "web bridge on" not in line:
            self.close()
            raise AssertionError(f"the web bridge did not start: {line!r} {self.proc.stderr.read()}")

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pipe in (self.proc.stdout, self.proc.stderr):
            if pipe:
                pipe.close()


class ServerWeb:
    """The server's own web listener."""

    def __init__(self, url: str) -> None:
        self.url = url


def lan_web(lan: VirtualLan) -> Any:
    url = os.environ.get("TAMBER_WEB_URL")
    return ServerWeb(url) if url else WebBridge(lan)


class BrowserError(AssertionError):
    pass


class Browser:
    """The driver process in the peer namespace; Chromium runs under it."""

    def __init__(self, lan: VirtualLan) -> None:
        self.proc = subprocess.Popen(["ip", "netns", "exec", lan.peer_ns, "nice", "-n", "19",
                                      "node", str(DRIVER)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, cwd=str(BROWSER_DIR))
        self.next_id = 0
        lan.add_cleanup(self.close)
        self.version = self.call({"op": "launch"}, timeout=60)

    def call(self, cmd: dict[str, Any], timeout: float = 30) -> Any:
        self.next_id += 1
        cmd = dict(cmd, id=self.next_id)
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + scaled(timeout)
        while True:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0, left))
            if not ready:
                raise BrowserError(f"the browser did not answer {cmd['op']} within {timeout} s")
            line = self.proc.stdout.readline()
            if not line:
                raise BrowserError(f"the browser driver ended: {self.proc.stderr.read()[-2000:]}")
            answer = json.loads(line)
            if answer.get("id") != cmd["id"]:
                continue
            if not answer["ok"]:
                log = ""
                if cmd.get("name"):
                    log = "\n".join(self.log(cmd["name"])[-20:])
                raise BrowserError(f"{cmd['op']} failed: {answer['error']}\npage log:\n{log}")
            return answer["value"]

    def page(self, name: str, url: str, width: int = 1280, height: int = 800, **kw: Any) -> None:
        self.call({"op": "page", "name": name, "url": url, "width": width, "height": height, **kw})

    def run(self, name: str, code: str, timeout: float = 30) -> Any:
        """Runs code (the body of an async function of page, context,
        browser, expect) with the named page."""
        return self.call({"op": "run", "name": name, "code": code}, timeout=timeout)

    def eval(self, name: str, code: str, timeout: float = 30) -> Any:
        """Runs code (an async function body) inside the named page."""
        return self.call({"op": "eval", "name": name, "code": code}, timeout=timeout)

    def log(self, name: str) -> list[str]:
        try:
            self.proc.stdin.write(json.dumps({"op": "log", "name": name, "id": -1}) + "\n")
            self.proc.stdin.flush()
            ready, _, _ = select.select([self.proc.stdout], [], [], 5)
            return json.loads(self.proc.stdout.readline())["value"] if ready else []
        except (OSError, ValueError, KeyError):
            return []

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"op": "close", "id": 0}) + "\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if pipe:
                pipe.close()


# --------------------------------------------------------------------------
# A whole installation for scripts (screenshots, bench): the server with
# two user slots, the room device of the menu tree tests and, when asked,
# icecast2 with a station seeded as the first source's first entry.

RADIO_TITLE = "Tamber - Test Tune"


def start_installation(lan: VirtualLan, *, radio: bool = True, stations: int = 12) -> Any:
    """lan made with start=False; returns an object with device, radio (or
    None), web and browser. The server is started here."""
    from types import SimpleNamespace

    from sources_kit import dead_url, seed_stations, station
    from tamberlan.radio import Icecast, two_tones
    from test_menu_tree import ROOM_TEXTS, SOURCE_1, RoomDevice

    device = RoomDevice(lan, ROOM_TEXTS)
    source = None
    if radio:
        ice = lan.partner(Icecast)
        source = ice.source("/tamber.mp3", tune=two_tones(440, 1000), name="Tamber Radio",
                            title=RADIO_TITLE)
        entries = [station("Tamber Radio", source.url, "tamber.png")]
        entries += [station(f"Station {n}", dead_url(f"s{n}")) for n in range(2, stations + 1)]
        seed_stations(lan, SOURCE_1, entries)
    lan.start_server()
    lan.wait_ready()
    device.start()
    lan.add_cleanup(device.stop)
    web = lan_web(lan)
    browser = Browser(lan)
    return SimpleNamespace(device=device, radio=source, web=web, browser=browser)
