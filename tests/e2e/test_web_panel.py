"""The web panel in a real browser: Chromium in the peer namespace loads
web/ from the server's web listener and talks to its menus over the
WebSocket; a scripted room device (three rooms), the simulated installation
of tools/tamber_sim.py and, for playback, icecast2 with a generated tune and
a room simulator live in the peer namespace too. A desktop-sized and a
phone-sized browser, from two addresses, act as two panels of one
installation."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import time
import unittest
from typing import Any, Callable

from audio_kit import Room, read_wav, tone_hz, without_silent_frames
from browser_kit import Browser, PortForward, browser_missing, lan_web
from lanpeer import PEER_IP, REPO, scaled
from sources_kit import RADIO_TITLE, seed_test_radio, source_group
from tamberlan.menus import menu_answer
from test_menu_tree import HAVE_RADIO, SOURCE_1, MenuTreeTestCase, ref

MISSING = browser_missing()
# CI sets this: there the browser tests run or fail, never skip.
if MISSING and os.environ.get("TAMBER_REQUIRE_BROWSER"):
    raise RuntimeError(f"the browser tests cannot run: {MISSING}")
DESKTOP = (1280, 800)
PHONE = (390, 844)

# The rows of a window as the person sees them: text, info, icon, selected.
ROWS = """
const rows = [...document.querySelectorAll('#window-%d .items > li')];
return rows.map((li) => {
  const text = li.querySelector('.text, .caption, label, .rocker .label');
  return {
    kind: [...li.classList].find((c) => c.startsWith('kind-')).slice(5),
    text: text ? (text.childNodes[0] || {}).textContent || '' : li.textContent.trim(),
    info: li.querySelector('.info')?.textContent || '',
    icon: li.querySelector('button.icon')?.dataset.icon || '',
    current: li.querySelector('[aria-current="true"]') !== null,
    value: li.querySelector('input[type=range]')?.value ?? null,
  };
});
"""

PLAYER_LINES = """
return [...document.querySelectorAll('#window-3 .player .line')].map((p) => p.textContent);
"""


@unittest.skipIf(MISSING, MISSING or "")
class WebPanelTestCase(MenuTreeTestCase):
    def setUp(self):
        super().setUp()
        self.web = lan_web(self.lan)
        self.browser = Browser(self.lan)

    def open(self, name: str, size: tuple[int, int], url: str = "", **kw: Any) -> None:
        self.browser.page(name, url or self.web.url, *size, **kw)
        self.wait_rows(name, 0, lambda r: len(r) == 2, "the users", timeout=20)

    def rows(self, name: str, window: int) -> list[dict[str, Any]]:
        return self.browser.eval(name, ROWS % window)

    def wait_for(self, fn: Callable[[], Any], what: str, timeout: float = 10.0) -> Any:
        deadline = time.monotonic() + scaled(timeout)
        last = None
        while time.monotonic() < deadline:
            last = fn()
            if last:
                return last
            time.sleep(0.1)
        raise AssertionError(f"no {what} within {timeout} s; last: {json.dumps(last)[:2000]}")

    def wait_rows(self, name: str, window: int, check: Callable[[list[dict[str, Any]]], Any],
                  what: str, timeout: float = 10.0) -> list[dict[str, Any]]:
        def probe():
            rows = self.rows(name, window)
            return rows if check(rows) else None
        try:
            return self.wait_for(probe, what, timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}\nwindow {window} in {name}: {self.rows(name, window)}") from None

    def wait_row(self, name: str, window: int, text: str, check: Callable[[dict[str, Any]], Any],
                 what: str, timeout: float = 10.0) -> dict[str, Any]:
        rows = self.wait_rows(name, window, lambda rs: any(r["text"] == text and check(r) for r in rs),
                              f"{text} with {what}", timeout)
        return next(r for r in rows if r["text"] == text)

    def row(self, window: int, text: str) -> str:
        """A locator expression for the row of window whose text is text."""
        exact = json.dumps("^" + re.escape(text) + "$")
        return (f"page.locator('#window-{window} .items > li').filter({{has: "
                f"page.locator('.text', {{hasText: new RegExp({exact})}})}})")


class WebPanelTest(WebPanelTestCase):
    def test_lists_switch_volume_rename_and_a_second_browser(self):
        self.wait_resets()
        self.open("desk", DESKTOP)
        second = PortForward(self.lan, self.web, "10.213.0.22")
        self.open("phone", PHONE, second.url, touch=True, mobile=True)
        users = self.rows("desk", 0)
        self.assertEqual([u["text"] for u in users], ["User 01", "User 02"])
        self.assertTrue(users[0]["info"].startswith("User listening to"), users)
        self.wait_rows("desk", 1, lambda r: [x["text"] for x in r] == ["Kitchen", "Hall"], "the rooms")
        self.wait_rows("desk", 4, lambda r: [x["text"] for x in r] == ["My Music 01"], "the sources")
        # The phone shows one window at a time; the rooms come first.
        visible = self.browser.eval("phone", """
            return [...document.querySelectorAll('section.window')]
              .filter((s) => s.offsetParent !== null).map((s) => s.id);""")
        self.assertEqual(visible, ["window-1"])

        # A tap on the power icon switches the kitchen on, for both panels.
        self.assertEqual(self.rows("desk", 1)[0]["icon"], "pictures/power_red.png")
        self.browser.run("desk", f"await {self.row(1, 'Kitchen')}.locator('button.icon').click();")
        for name in ("desk", "phone"):
            self.wait_row(name, 1, "Kitchen", lambda r: r["icon"] == "pictures/power_green.png",
                          "a green icon")

        # The volume slider: the panel sends the new volume to the room;
        # the room reports it and both panels show it.
        self.device.set_volume(self.kitchen, 20)
        self.wait_row("phone", 7, "Kitchen", lambda r: r["value"] == "20", "volume 20")
        self.device.take_actions()
        self.browser.run("phone", """
            await page.getByRole('tab', {name: 'Volume'}).click();
            await page.getByRole('slider', {name: 'Kitchen'}).fill('31');""")
        self.device.wait_actions(lambda a: (self.kitchen, "room:volume:set:31") in a,
                                 "room:volume:set:31")
        self.device.set_volume(self.kitchen, 31)
        self.wait_row("desk", 7, "Kitchen", lambda r: r["value"] == "31", "volume 31")

        # Rename by a long press on the phone: the dialog, a new name, Enter.
        # The press only opens the dialog; it does not select the room.
        selected = [r["text"] for r in self.rows("phone", 1) if r["current"]]
        self.browser.run("phone", f"""
            await page.getByRole('tab', {{name: 'Rooms'}}).click();
            const main = {self.row(1, 'Hall')}.locator('button.main');
            const box = await main.boundingBox();
            await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
            await page.mouse.down();
            await page.waitForTimeout(800);
            await page.mouse.up();
            const input = page.locator('dialog[open] input[type=text]');
            await input.waitFor();
            await expect(async () => (await input.inputValue()) === '03:Hall', 'the old name');
            await input.fill('Lounge');
            await input.press('Enter');
            await page.locator('dialog[open]').waitFor({{state: 'detached', timeout: 5000}}).catch(() => {{}});
            return await page.locator('dialog').evaluate((d) => d.open);""")
        self.device.wait_actions(lambda a: (self.hall, "name:set:Lounge") in a, "name:set:Lounge")
        # The room takes the name and announces it.
        self.device.texts[self.hall]["name"] = "03:Lounge"
        self.device.announce()
        self.wait_row("desk", 1, "Lounge", lambda r: True, "the new name")
        self.wait_row("phone", 1, "Lounge", lambda r: True, "the new name")
        self.assertEqual([r["text"] for r in self.rows("phone", 1) if r["current"]], selected)

        # Keyboard only: Tab to the hall's options, Enter opens the dialog,
        # Escape closes it without a change.
        self.browser.run("desk", f"""
            await {self.row(1, 'Lounge')}.locator('button.more').focus();
            await page.keyboard.press('Enter');
            await page.locator('dialog[open] input').waitFor();
            await page.keyboard.press('Escape');
            await expect(async () => !(await page.locator('dialog').evaluate((d) => d.open)), 'a closed dialog');""")
        self.assertEqual(self.browser.run("desk", "return log.filter((l) => l.startsWith('pageerror'));"), [])

    def test_reconnection_zoom_and_labels(self):
        self.open("desk", DESKTOP)
        before = self.browser.eval("desk", "return window.tamberPanel.model.window(0).prepares;")
        # Drop the connection from the browser's side: the panel connects
        # again and sends the refresh line, and every window comes again.
        self.browser.eval("desk", "window.tamberPanel.connection.socket.close();")
        self.wait_for(lambda: self.browser.eval(
            "desk", "return window.tamberPanel.model.window(0).prepares;") > before,
            "a fresh users list after the reconnection")
        self.wait_rows("desk", 0, lambda r: len(r) == 2, "the users again")

        # A second tab from the same address takes the slot once the first
        # has sent an action (the slot learns its address); the first says
        # so and does not take it back until asked, then the roles swap.
        status = "return [window.tamberPanel.connection.state, document.querySelector('#status').textContent];"
        self.browser.run("desk", f"await {self.row(1, 'Kitchen')}.locator('button.main').click();")
        self.wait_row("desk", 1, "Kitchen", lambda r: r["current"], "the kitchen selected")
        self.open("tab", DESKTOP)
        self.wait_for(lambda: self.browser.eval("desk", status)[0] == "replaced", "the first tab replaced")
        self.assertIn("open in another window", self.browser.eval("desk", status)[1])
        time.sleep(scaled(3.0))
        self.assertEqual([self.browser.eval(n, status)[0] for n in ("desk", "tab")],
                         ["replaced", "open"], "the tabs do not take the slot back and forth")
        self.browser.run("desk", "await page.getByRole('button', {name: 'Connect here'}).click();")
        self.wait_for(lambda: self.browser.eval("desk", status)[0] == "open", "the first tab open again")
        self.wait_for(lambda: self.browser.eval("tab", status)[0] == "replaced", "the second tab replaced")
        self.browser.close_page("tab")

        # 200 % zoom of the desktop (half the CSS pixels): nothing sticks
        # out sideways, every control has a name, and Tab reaches a room's
        # power switch.
        self.open("zoom", (640, 400), PortForward(self.lan, self.web, "10.213.0.22").url, scale=2)
        self.wait_rows("zoom", 1, lambda r: len(r) == 2, "the rooms")
        wide, unnamed = self.browser.eval("zoom", """
            const wide = document.documentElement.scrollWidth > window.innerWidth;
            const unnamed = [...document.querySelectorAll('button, input, select, a')]
              .filter((e) => !(e.getAttribute('aria-label') || e.textContent.trim() || e.labels?.length))
              .map((e) => e.outerHTML.slice(0, 80));
            return [wide, unnamed];""")
        self.assertFalse(wide, "the page is wider than the window")
        self.assertEqual(unnamed, [])
        focused = self.browser.run("zoom", """
            for (let k = 0; k < 20; k += 1) {
              await page.keyboard.press('Tab');
              const label = await page.evaluate(() => document.activeElement.getAttribute('aria-label'));
              if (label && label.endsWith(': switch')) return label;
            }
            return null;""")
        self.assertIn(focused, ("Kitchen: switch", "Hall: switch"))


def menu_objects(window: int, objects: list[dict[str, str]]) -> list[bytes]:
    """Objects as a menu writes them, packed into answer texts of at most
    1023 bytes."""
    texts, text = [], b""
    for members in objects:
        line = json.dumps({"window": str(window), **members}, ensure_ascii=False,
                          separators=(",", ":")).encode() + b"\n"
        if len(text) + len(line) > 1023:
            texts.append(text)
            text = b""
        text += line
    return texts + [text]


class RoomMenuTest(WebPanelTestCase):
    """A room device serves the room's two menus (windows 2 and 5) with the
    kinds the server's own menus do not use; the panel draws them and the
    room receives what a person does with them."""

    def test_every_item_kind_and_what_it_sends(self):
        self.open("desk", DESKTOP)
        self.browser.run("desk", f"await {self.row(1, 'Kitchen')}.locator('button.main').click();")
        self.wait_row("desk", 1, "Kitchen", lambda r: r["current"], "the kitchen selected")
        k = "#" + self.kitchen.text + ":"
        settings = [
            {"opcode": "prepare", "item_count": "11", "url": "", "locale": ""},
            {"opcode": "path", "text": "Kitchen settings"},
            {"opcode": "caption", "item_id": "0", "text": "Sound"},
            {"opcode": "text", "item_id": "1", "text": "Bass and \"treble\""},
            {"opcode": "spacer", "item_id": "2"},
            {"opcode": "button", "item_id": "3", "text": "Reset", "action": k + "reset"},
            {"opcode": "choice", "item_id": "4", "text": "Analog|Coaxial|Optical",
             "action": k + "input:", "selected": "1"},
            {"opcode": "check", "item_id": "5", "caption": "Loudness", "action": k + "loudness:",
             "checked": "0"},
            {"opcode": "event", "item_id": "6", "action": k + "alarm:1", "mode": "1",
             "time": "07:30", "days": "1111100", "volume": "12"},
            {"opcode": "rocker", "item_id": "7", "text": "Bass", "action": k + "bass:"},
            {"opcode": "edit", "item_id": "8", "text": "Kitchen", "action": k + "name:set:",
             "state": "0"},
            {"opcode": "login", "item_id": "9", "caption": "Streaming account",
             "action": k + "login:", "username": "anna", "password": ""},
            {"opcode": "link", "item_id": "10", "text": "Help", "action": k + "help",
             "url": "https://example.invalid/help"},
            {"opcode": "publish", "scroll_id": "-1", "popup": "0"},
        ]
        room = [
            {"opcode": "prepare", "item_count": "0", "url": "", "locale": ""},
            {"opcode": "player", "item_id": "0", "action": k, "icons": "0110000", "pause": "yes",
             "repeat": "no", "shuffle": "no", "line_1": "Line in", "line_2": "Analog",
             "line_3": "", "service": "analog"},
            {"opcode": "busy", "state": "1"},
            {"opcode": "publish", "scroll_id": "-1", "popup": "0"},
        ]
        for window, objects in ((5, settings), (2, room)):
            for text in menu_objects(window, objects):
                self.device.peer.send(menu_answer(self.kitchen, window, text))
        kinds = self.wait_rows("desk", 5, lambda r: len(r) == 11, "the settings menu")
        self.assertEqual([r["kind"] for r in kinds],
                         ["caption", "text", "spacer", "button", "choice", "check", "event",
                          "rocker", "edit", "login", "link"])
        self.assertEqual(kinds[1]["text"], 'Bass and "treble"')
        shown = self.browser.eval("desk", """
            const w = document.querySelector('#window-5');
            const w2 = document.querySelector('#window-2');
            return {
              heading: w.querySelector('h2').textContent,
              choice: w.querySelector('select').value,
              options: [...w.querySelectorAll('option')].map((o) => o.textContent),
              checked: w.querySelector('input[type=checkbox]').checked,
              user: w.querySelector('input[autocomplete=username]').value,
              href: w.querySelector('a.link').href,
              player: [...w2.querySelectorAll('.player-button')].map((b) => b.getAttribute('aria-label')),
              busy: !w2.querySelector('.busy').hidden,
            };""")
        self.assertEqual(shown, {"heading": "Room settings: Kitchen settings", "choice": "1",
                                 "options": ["Analog", "Coaxial", "Optical"], "checked": False,
                                 "user": "anna", "href": "https://example.invalid/help",
                                 "player": ["Play", "Next"], "busy": True})

        self.device.take_actions()
        self.browser.run("desk", """
            const w = page.locator('#window-5');
            await w.getByRole('button', {name: 'Reset'}).click();
            await w.locator('select').selectOption('2');
            await w.getByRole('checkbox', {name: 'Loudness'}).check();
            await w.locator('button.event').click();
            await w.getByRole('button', {name: 'Louder: Bass'}).click();
            const edit = w.locator('.kind-edit input');
            await edit.fill('Big: Kitchen');
            await edit.press('Enter');
            await w.locator('input[type=password]').fill('p;w');
            await w.locator('.kind-login button[type=submit]').click();
            await page.locator('#window-2').getByRole('button', {name: 'Play'}).click();""")
        want = ["reset", "input:2", "loudness:1", "alarm:1", "bass:plus", "name:set:Big\\: Kitchen",
                "login:anna:p;w", "pause"]
        got = self.device.wait_actions(
            lambda a: [t for r, t in a if r == self.kitchen] == want, "the items' actions")
        self.assertEqual([t for r, t in got if r == self.kitchen], want)
        self.assertEqual(self.browser.run("desk", "return log.filter((l) => l.startsWith('pageerror'));"), [])


class GermanWebPanelTest(WebPanelTestCase):
    def lan_options(self):
        return {"ini": {"synology/arch": "2", "synology/locale": "de"}, "start": False}

    def test_fixed_texts_follow_the_server_locale(self):
        self.open("phone", PHONE)
        tabs = self.wait_for(lambda: (t := self.browser.eval("phone", """
            return [...document.querySelectorAll('[role=tab]:not([hidden])')].map((b) => b.textContent);"""))
            and "Räume" in t and t, "German tabs")
        self.assertEqual(tabs[:4], ["Räume", "Wiedergabe", "Quellen", "Lautstärke"])
        self.assertEqual(self.browser.eval("phone", "return document.documentElement.lang;"), "de")


class WebPanelSimTest(WebPanelTestCase):
    """The simulated installation of tools/tamber_sim.py next to the room
    device: 80 rooms with every kind of awkward name."""

    DEVICES, ROOMS_EACH = 8, 10

    def setUp(self):
        super().setUp()
        cmd = [sys.executable, str(REPO / "tools" / "tamber_sim.py"), "--netns", self.lan.peer_ns,
               "--devices", str(self.DEVICES), "--services-per-device", str(self.ROOMS_EACH),
               "--duration", str(scaled(120)), "--ramp", "1", "--seed", "7"]
        self.sim = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_sim)

    def stop_sim(self) -> None:
        if self.sim.poll() is None:
            self.sim.terminate()
            try:
                self.sim.wait(10)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()
        self.sim.stderr.close()

    def test_lists_the_simulated_rooms_on_a_phone(self):
        rooms = 2 + self.DEVICES * self.ROOMS_EACH   # with Kitchen and Hall of the room device
        self.open("phone", PHONE, touch=True, mobile=True)
        rows = self.wait_rows("phone", 1, lambda r: len(r) == rooms, f"{rooms} rooms", timeout=30)
        self.assertTrue(all(r["icon"].startswith("pictures/power_") for r in rows), rows[:3])
        # Long names wrap; nothing is wider than the phone, down to the end
        # of the list.
        wide = self.browser.run("phone", """
            await page.locator('#window-1 .items > li').last().scrollIntoViewIfNeeded();
            return await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);""")
        self.assertFalse(wide, "the page is wider than the phone")
        # A tap on one of them selects it for this panel.
        name = next(r["text"] for r in rows[40:] if r["text"])
        self.browser.run("phone", f"await {self.row(1, name)}.locator('button.main').click();")
        self.wait_row("phone", 1, name, lambda r: r["current"], "the selection")


@unittest.skipUnless(HAVE_RADIO, "icecast2, ffmpeg or tamber_room missing")
class WebPanelRadioTest(WebPanelTestCase):
    TITLE = RADIO_TITLE

    def before_start(self):
        self.radio = seed_test_radio(self.lan, SOURCE_1, 150)

    def test_play_the_radio_hear_it_and_see_the_title(self):
        self.wait_resets()
        self.open("desk", DESKTOP)
        self.browser.run("desk", f"await {self.row(1, 'Kitchen')}.locator('button.icon').click();")
        self.wait_row("desk", 1, "Kitchen", lambda r: r["icon"] == "pictures/power_green.png", "on")

        # Browse the source; its plug-in list has the radio with a play icon.
        self.browser.run("desk", f"await {self.row(4, 'My Music 01')}.locator('button.main').click();")
        self.wait_row("desk", 4, "Halvo Radio", lambda r: r["icon"], "a play icon")
        # The radio's station list pages: 150 stations, the view scrolled
        # to its end asks for the rest.
        self.browser.run("desk", f"await {self.row(4, 'Halvo Radio')}.locator('button.main').click();")
        self.wait_rows("desk", 4, lambda r: len(r) >= 100, "the first page of stations")
        self.browser.run("desk", """
            const list = page.locator('#window-4 .items');
            await expect(async () => {
              await list.evaluate((l) => { l.scrollTop = l.scrollHeight; });
              return (await page.locator('#window-4 .items > li').count()) === 150;
            }, 'all 150 stations', 15000);""", timeout=40)
        self.browser.run("desk", "await page.getByRole('button', {name: 'Back'}).click();")
        self.wait_row("desk", 4, "Halvo Radio", lambda r: r["icon"], "the plug-in list again")

        # The radio's play icon: the station plays as soon as a room asks
        # for the source's stream; the room simulator hears it.
        self.browser.run("desk", f"await {self.row(4, 'Halvo Radio')}.locator('button.icon').click();")
        room = Room(self.lan, SOURCE_1.raw.hex(), source_group(0), ip=PEER_IP, duration=12,
                    wav=True, args=("--swap",))
        self.wait_for(lambda: (l := self.browser.eval("desk", PLAYER_LINES)) and l[0] == "Tamber Radio",
                      "the station in the playing view", 15)
        # The ICY title shows, and its change.
        self.wait_for(lambda: self.TITLE in self.browser.eval("desk", PLAYER_LINES), "the ICY title")
        self.radio.set_title("Café del Mar", charset="ISO-8859-1")
        self.wait_for(lambda: "Café del Mar" in self.browser.eval("desk", PLAYER_LINES),
                      "the new ICY title", 15)
        report = room.wait()
        self.assertIn(44100, report["sample_rates"], report)
        rate, samples = read_wav(room.wav)
        pcm = without_silent_frames(samples)
        self.assertGreater(len(pcm), rate * 2, "more than a second of sound")
        body = pcm[len(pcm) // 6 * 2:]
        self.assertAlmostEqual(tone_hz(body[0::2], rate), 440, delta=5)
        self.assertAlmostEqual(tone_hz(body[1::2], rate), 1000, delta=10)
        self.assertEqual(self.browser.run("desk", "return log.filter((l) => l.startsWith('pageerror'));"), [])


if __name__ == "__main__":
    unittest.main()
