"""Kit for the web panel in a real browser: Debian's Chromium driven by
playwright-core (tests/browser/driver.mjs, installed with `npm ci` there),
in the peer namespace of the virtual LAN, loading the panel from the
server's own web listener (port 8080: the files of web/ and the menu
WebSocket). The browser never runs on the machine's own network.

    web = lan_web(lan)                          # http://10.213.0.1:8080/
    browser = Browser(lan)
    browser.page("a", web.url, 390, 844)
    browser.run("a", "await page.getByRole('tab', {name: 'Rooms'}).click()")

The server keeps one menu slot per client address, so a second panel needs
an address of its own: `PortForward(lan, web, "10.213.0.22").url` reaches
the same listener from that address.
"""

from __future__ import annotations

import json
import os
import select
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Optional
from urllib.parse import urlsplit

from lanpeer import REPO, SERVER_IP, VirtualLan, scaled
from tamberlan.forward import pump

BROWSER_DIR = REPO / "tests" / "browser"
DRIVER = BROWSER_DIR / "driver.mjs"
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
WEB_PORT = 8080


def browser_missing() -> Optional[str]:
    """Why the browser tests cannot run, or None when they can."""
    if not Path(CHROMIUM).exists():
        return f"chromium is not installed ({CHROMIUM}; apt-get install chromium)"
    if not shutil.which("node"):
        return "node is not installed"
    if not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
        return "playwright-core is not installed (npm ci --prefix tests/browser)"
    return None


class ServerWeb:
    """The server's own web listener."""

    def __init__(self, url: str) -> None:
        self.url = url
        parts = urlsplit(url)
        self.host, self.port = parts.hostname or SERVER_IP, parts.port or 80


def lan_web(lan: VirtualLan) -> ServerWeb:
    return ServerWeb(os.environ.get("TAMBER_WEB_URL") or f"http://{SERVER_IP}:{WEB_PORT}/")


class PortForward:
    """A TCP forwarder in the peer namespace: 127.0.0.1:port to the web
    listener, connecting from source (an address added to the peer), so
    that a browser behind it is another client address to the server."""

    def __init__(self, lan: VirtualLan, web: ServerWeb, source: str, port: int = 8081) -> None:
        lan.add_peer_address(source)
        self.lan, self.target, self.source = lan, (web.host, web.port), source
        self.url = f"http://127.0.0.1:{port}/"
        self.listener = lan.in_peer_ns(lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM))
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.open: list[socket.socket] = []
        self.stopped = False
        threading.Thread(target=self._accept, name="port forward", daemon=True).start()
        lan.add_cleanup(self.close)

    def _accept(self) -> None:
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            out = self.lan.in_peer_ns(lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM))
            try:
                out.bind((self.source, 0))
                out.connect(self.target)
            except OSError:
                conn.close()
                out.close()
                continue
            self.open += [conn, out]
            threading.Thread(target=pump, args=(conn, out), daemon=True).start()

    def close(self) -> None:
        self.stopped = True
        self.listener.close()
        for s in self.open:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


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

    def close_page(self, name: str) -> None:
        self.call({"op": "close_page", "name": name})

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

def start_installation(lan: VirtualLan, *, radio: bool = True, stations: int = 12) -> Any:
    """lan made with start=False; returns an object with device, radio (or
    None), web and browser. The server is started here."""
    from types import SimpleNamespace

    from sources_kit import seed_test_radio
    from test_menu_tree import ROOM_TEXTS, SOURCE_1, RoomDevice

    device = RoomDevice(lan, ROOM_TEXTS)
    source = seed_test_radio(lan, SOURCE_1, stations) if radio else None
    lan.start_server()
    lan.wait_ready()
    device.start()
    lan.add_cleanup(device.stop)
    web = lan_web(lan)
    browser = Browser(lan)
    return SimpleNamespace(device=device, radio=source, web=web, browser=browser)
