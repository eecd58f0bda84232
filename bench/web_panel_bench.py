#!/usr/bin/env python3
"""Web panel bench: the time from a tap in the browser to the changed item
rendered. The real server (its web listener serving web/) runs in a private virtual LAN with the room
device of the menu tree tests; Chromium (headless, in the peer namespace)
shows the panel. Each run taps the power icon of a room (on, off, on, ...)
and waits, inside the page, for that row's icon to change in the document;
the time is taken with the page's own clock from the click to the change
(the panel draws on the next animation frame, so this includes drawing).
Prints figures only: count, median, p90, p99, max in ms.

With --browsers N (up to 33) the taps are measured while N panels are
open, each from an address of its own: the first 32 hold the server's 32
menu slots, a 33rd is refused by the probe and must say so. It prints how
long the panels took to load, the 33rd's state, and how many of the other
panels showed each tap's change within 2 s.

  sudo bench/web_panel_bench.py [--taps N] [--browsers N]
  (TAMBER_BUILD_DIR: the build with tamber-server; the panel comes from
  its web listener, or from TAMBER_WEB_URL)
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tools"), str(REPO / "tests" / "e2e")]

from browser_kit import PortForward, browser_missing, start_installation  # noqa: E402
from lanpeer import VirtualLan  # noqa: E402

TAPS = """
const n = %d;
const row = () => [...document.querySelectorAll('#window-1 .items > li')]
  .find((li) => li.querySelector('.text')?.childNodes[0]?.textContent === 'Kitchen');
const times = [];
for (let k = 0; k < n; k += 1) {
  const before = row().querySelector('button.icon').dataset.icon;
  const changed = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no change within 5 s')), 5000);
    const obs = new MutationObserver(() => {
      const icon = row()?.querySelector('button.icon')?.dataset.icon;
      if (icon && icon !== before) {
        obs.disconnect();
        clearTimeout(timer);
        resolve(performance.now());
      }
    });
    obs.observe(document.querySelector('#window-1 .items'), { subtree: true, childList: true, attributes: true });
  });
  const t0 = performance.now();
  row().querySelector('button.icon').click();
  times.push((await changed) - t0);
  await new Promise((r) => setTimeout(r, 50));
}
return times;
"""


def percentile(values: list[float], p: float) -> float:
    s = sorted(values)
    return s[min(len(s) - 1, max(0, round(p / 100 * (len(s) - 1))))]


# The Kitchen row's power icon in a page, or null.
ICON = """
const li = [...document.querySelectorAll('#window-1 .items > li')]
  .find((li) => li.querySelector('.text')?.childNodes[0]?.textContent === 'Kitchen');
return li ? li.querySelector('button.icon').dataset.icon : null;
"""


def open_crowd(inst, lan, count: int) -> list[str]:
    """Opens count - 1 panels besides "desk", each through a forwarder from
    its own address; returns their names."""
    b, names = inst.browser, []
    t0 = time.monotonic()
    for k in range(1, count):
        forward = PortForward(lan, inst.web, f"10.213.0.{100 + k}", port=8100 + k)
        name = f"panel{k}"
        b.page(name, forward.url, 390, 844)
        names.append(name)
    loaded = 0
    for name in names[:31]:
        b.run(name, "await page.locator('#window-1 .items > li button.icon').first()"
                    ".waitFor({timeout: 60000});", timeout=90)
        loaded += 1
    print(f"{loaded + 1} panels loaded in {time.monotonic() - t0:.1f} s")
    if count > 32:
        last = names[31]
        state = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            state = b.eval(last, "return window.tamberPanel.connection.state;")
            if state not in ("connecting", "open", "reconnecting"):
                break
            time.sleep(0.5)
        text = b.eval(last, "return document.querySelector('#status').textContent;")
        print(f"33rd panel: state {state!r}, status {text!r}")
    return names


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--taps", type=int, default=100)
    ap.add_argument("--browsers", type=int, default=1)
    args = ap.parse_args()
    missing = browser_missing()
    if missing:
        print(missing, file=sys.stderr)
        return 1
    with VirtualLan({"synology/arch": "2"}, start=False) as lan:
        inst = start_installation(lan, radio=False)
        b = inst.browser
        time.sleep(2)  # the users' resets
        b.page("desk", inst.web.url, 1280, 800)
        b.run("desk", "await page.locator('#window-1 .items > li button.icon').first().waitFor();")
        others = open_crowd(inst, lan, min(args.browsers, 33)) if args.browsers > 1 else []
        b.eval("desk", TAPS % 4)  # warm up
        if others:
            times, behind = [], 0
            for _ in range(args.taps):
                times += b.eval("desk", TAPS % 1, timeout=20)
                want = b.eval("desk", ICON)
                deadline = time.monotonic() + 2
                late = others[:31]
                while late and time.monotonic() < deadline:
                    late = [n for n in late if b.eval(n, ICON) != want]
                behind += len(late)
            print(f"other panels behind a tap after 2 s: {behind} of {31 * args.taps}")
        else:
            times = b.eval("desk", TAPS % args.taps, timeout=10 + args.taps * 6)
    panels = max(1, min(args.browsers, 33))
    print(f"tap to rendered item ({inst.web.url}, Chromium {b.version}, {panels} "
          f"panel{'s' if panels > 1 else ''} open): {len(times)} taps")
    print(f"  median {statistics.median(times):.1f} ms, p90 {percentile(times, 90):.1f} ms, "
          f"p99 {percentile(times, 99):.1f} ms, max {max(times):.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
