#!/usr/bin/env python3
"""Screenshots of the web panel's main screens at phone size (390 x 844),
desktop size (1280 x 800) and desktop at 200 % zoom, into docs/web_panel/.
The real server runs in a private virtual LAN with the room device of the
menu tree tests and a radio on icecast2; Chromium runs in the peer
namespace, like the browser tests.

  sudo scripts/web_screenshots.py [--out DIR]
  (TAMBER_BUILD_DIR: the build with tamber-server and tamber_room)
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tools"), str(REPO / "tests" / "e2e")]

from audio_kit import Room  # noqa: E402
from browser_kit import browser_missing, start_installation  # noqa: E402
from sources_kit import RADIO_TITLE  # noqa: E402
from lanpeer import PEER_IP, VirtualLan  # noqa: E402
from sources_kit import source_group  # noqa: E402
from test_menu_tree import SOURCE_1  # noqa: E402


def row(window: int, text: str) -> str:
    return (f"page.locator('#window-{window} .items > li').filter({{has: "
            f"page.locator('.text', {{hasText: '{text}'}})}})")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", type=Path, default=REPO / "docs" / "web_panel")
    args = ap.parse_args()
    missing = browser_missing()
    if missing:
        print(missing, file=sys.stderr)
        return 1
    args.out.mkdir(parents=True, exist_ok=True)
    with VirtualLan({"synology/arch": "2"}, start=False) as lan:
        inst = start_installation(lan, radio=True)
        b = inst.browser
        time.sleep(2)  # the users' resets
        b.page("desk", inst.web.url, 1280, 800)
        b.run("desk", f"""
            await {row(1, 'Kitchen')}.waitFor();
            await {row(1, 'Kitchen')}.locator('button.icon').click();
            await {row(4, 'My Music 01')}.locator('button.main').click();
            await {row(4, 'Halvo Radio')}.locator('button.icon').waitFor();
            await {row(4, 'Halvo Radio')}.locator('button.icon').click();""")
        inst.device.set_volume(inst.device.rooms[0], 24)
        room = Room(lan, SOURCE_1.raw.hex(), source_group(0), ip=PEER_IP, duration=25)
        b.run("desk", f"""
            await expect(async () => (await page.locator('#window-3 .player').textContent()).includes({RADIO_TITLE!r}),
                         'the title', 15000);
            await {row(4, 'Halvo Radio')}.locator('button.main').click();
            await page.locator('#window-4 .items > li').nth(5).waitFor();
            await page.waitForTimeout(500);
            await page.screenshot({{path: '{args.out}/desktop.png'}});""", timeout=40)
        # One panel at a time: the server keeps one connection per address.
        b.close_page("desk")

        b.page("phone", inst.web.url, 390, 844, touch=True, mobile=True, scale=2)
        shots = [("Rooms", "phone-rooms"), ("Playing", "phone-playing"), ("Browse", "phone-browse"),
                 ("Volume", "phone-volume"), ("Users", "phone-users")]
        b.run("phone", f"await {row(1, 'Kitchen')}.waitFor(); await page.waitForTimeout(500);")
        for tab, name in shots:
            b.run("phone", f"""
                await page.getByRole('tab', {{name: '{tab}'}}).click();
                await page.waitForTimeout(400);
                await page.screenshot({{path: '{args.out}/{name}.png'}});""")
        b.run("phone", f"""
            await page.getByRole('tab', {{name: 'Rooms'}}).click();
            await {row(1, 'Hall')}.locator('button.main').click({{button: 'right'}});
            await page.locator('dialog[open] input').waitFor();
            await page.waitForTimeout(300);
            await page.screenshot({{path: '{args.out}/phone-rename.png'}});
            await page.keyboard.press('Escape');""")
        b.close_page("phone")
        # 200 % zoom of the desktop: half the CSS pixels, twice the density.
        b.page("zoom", inst.web.url, 640, 400, scale=2)
        b.run("zoom", f"""
            await {row(1, 'Kitchen')}.waitFor(); await page.waitForTimeout(500);
            await page.screenshot({{path: '{args.out}/desktop-zoom200.png'}});""")
        room.kill()
    for p in sorted(args.out.glob("*.png")):
        print(p.relative_to(REPO))
    return 0


if __name__ == "__main__":
    sys.exit(main())
