#!/usr/bin/env python3
"""Draws the web panel's pictures: the names the menus use ("pictures/room.png"
and the like) and the player's buttons, as simple SVG shapes converted to
96 x 96 PNG files in web/pictures/ by rsvg-convert (Debian: librsvg2-bin).

    tools/web_pictures.py            # writes web/pictures/*.png
    tools/web_pictures.py --svg      # keeps the .svg files next to them
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
from pathlib import Path

SIZE = 96
OUT = Path(__file__).resolve().parent.parent / "web" / "pictures"

GREEN, RED, BLUE, GRAY, WHITE = "#2e9d4f", "#d03b2f", "#2f6fd0", "#8a9099", "#ffffff"
INK, ACCENT = "#3b4350", "#0b63c5"


def svg(body: str) -> str:
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" '
            f'viewBox="0 0 48 48">{body}</svg>\n')


def power(colour: str) -> str:
    return svg(f'<circle cx="24" cy="24" r="22" fill="{colour}"/>'
               '<path d="M17 15.5a11 11 0 1 0 14 0" fill="none" stroke="#fff" stroke-width="3.5" '
               'stroke-linecap="round"/>'
               '<line x1="24" y1="10" x2="24" y2="24" stroke="#fff" stroke-width="3.5" '
               'stroke-linecap="round"/>')


def play_circle(fill: str, mark: str, ring: str) -> str:
    return svg(f'<circle cx="24" cy="24" r="21" fill="{fill}" stroke="{ring}" stroke-width="2"/>'
               f'<path d="M19 14 L35 24 L19 34 Z" fill="{mark}"/>')


def glyph(path: str, colour: str = WHITE) -> str:
    """A player button: a white shape on the button's own background."""
    return svg(f'<g fill="{colour}" stroke="none">{path}</g>')


PICTURES: dict[str, str] = {
    "power_green": power(GREEN),
    "power_red": power(RED),
    "power_blue": power(BLUE),
    "power_gray": power(GRAY),
    # play_white marks the source that plays, play_gray the others.
    "play_white": play_circle(ACCENT, WHITE, ACCENT),
    "play_gray": play_circle("#e6e8ec", GRAY, GRAY),
    "room": svg(f'<rect x="2" y="2" width="44" height="44" rx="9" fill="{ACCENT}"/>'
                '<path d="M10 24 L24 12 L38 24 V37 H29 V28 H19 V37 H10 Z" fill="#fff"/>'),
    "user": svg(f'<rect x="2" y="2" width="44" height="44" rx="9" fill="{INK}"/>'
                '<circle cx="24" cy="18" r="7" fill="#fff"/>'
                '<path d="M11 38 C11 29 17 26 24 26 C31 26 37 29 37 38 Z" fill="#fff"/>'),
    "user_sources": svg(f'<rect x="2" y="2" width="44" height="44" rx="9" fill="{INK}"/>'
                        '<rect x="10" y="12" width="28" height="18" rx="2" fill="none" '
                        'stroke="#fff" stroke-width="3"/>'
                        '<path d="M16 36 H32" stroke="#fff" stroke-width="3" stroke-linecap="round"/>'
                        '<path d="M21 16 L29 21 L21 26 Z" fill="#fff"/>'),
    "radio": svg('<rect x="2" y="2" width="44" height="44" rx="9" fill="#c2571a"/>'
                 '<rect x="8" y="17" width="32" height="22" rx="3" fill="#fff"/>'
                 '<line x1="14" y1="16" x2="32" y2="8" stroke="#fff" stroke-width="2.5" '
                 'stroke-linecap="round"/>'
                 '<circle cx="17" cy="28" r="5" fill="#c2571a"/>'
                 '<rect x="26" y="23" width="9" height="2.5" fill="#c2571a"/>'
                 '<rect x="26" y="29" width="9" height="2.5" fill="#c2571a"/>'),
    "favorites": svg('<rect x="2" y="2" width="44" height="44" rx="9" fill="#c9342f"/>'
                     '<path d="M24 37 C12 29 9 23 9 18.5 C9 14 12.5 11 16.5 11 C20 11 22.5 13 24 '
                     '15.5 C25.5 13 28 11 31.5 11 C35.5 11 39 14 39 18.5 C39 23 36 29 24 37 Z" '
                     'fill="#fff"/>'),
    "alarm": svg('<path d="M24 6 C16 6 12 12 12 20 V30 L7 36 H41 L36 30 V20 C36 12 32 6 24 6 Z" '
                 'fill="#d08a00"/><circle cx="24" cy="40" r="4.5" fill="#d08a00"/>'),
    # Player buttons.
    "play": glyph('<path d="M17 11 L37 24 L17 37 Z"/>'),
    "pause": glyph('<rect x="14" y="11" width="7" height="26" rx="1.5"/>'
                   '<rect x="27" y="11" width="7" height="26" rx="1.5"/>'),
    "stop": glyph('<rect x="13" y="13" width="22" height="22" rx="2"/>'),
    "next": glyph('<path d="M10 12 L26 24 L10 36 Z"/><path d="M24 12 L38 24 L24 36 Z"/>'),
    "previous": glyph('<path d="M38 12 L22 24 L38 36 Z"/><path d="M24 12 L10 24 L24 36 Z"/>'),
    "repeat": glyph('<path d="M12 26 V20 A6 6 0 0 1 18 14 H32" fill="none" stroke="#fff" '
                    'stroke-width="3.5"/><path d="M30 8 L38 14 L30 20 Z"/>'
                    '<path d="M36 22 V28 A6 6 0 0 1 30 34 H16" fill="none" stroke="#fff" '
                    'stroke-width="3.5"/><path d="M18 28 L10 34 L18 40 Z"/>'),
    "shuffle": glyph('<path d="M8 14 H16 L30 34 H36" fill="none" stroke="#fff" stroke-width="3.5"/>'
                     '<path d="M8 34 H16 L30 14 H36" fill="none" stroke="#fff" stroke-width="3.5"/>'
                     '<path d="M35 8 L42 14 L35 20 Z"/><path d="M35 28 L42 34 L35 40 Z"/>'),
    "cover": glyph('<rect x="10" y="12" width="28" height="4" rx="1"/>'
                   '<rect x="10" y="22" width="28" height="4" rx="1"/>'
                   '<rect x="10" y="32" width="28" height="4" rx="1"/>'),
}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", type=Path, default=OUT)
    ap.add_argument("--svg", action="store_true", help="keep the SVG files")
    args = ap.parse_args()
    tool = shutil.which("rsvg-convert")
    if not tool:
        print("rsvg-convert is missing (apt-get install librsvg2-bin)", file=sys.stderr)
        return 1
    args.out.mkdir(parents=True, exist_ok=True)
    for name, text in sorted(PICTURES.items()):
        png = args.out / f"{name}.png"
        subprocess.run([tool, "--format", "png", "-o", str(png)], input=text.encode(), check=True)
        if args.svg:
            (args.out / f"{name}.svg").write_text(text)
    print(f"{len(PICTURES)} pictures in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
