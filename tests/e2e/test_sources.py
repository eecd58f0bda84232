"""Source services end to end: the server (two user slots, so two sources
"My Music 01" and "My Music 02") in its namespace; a peer that acts on the
first source with action packets, reads its replies and status records,
and watches its three menus (playing 3, browser 4, popup 6) with menu
requests; stations on icecast2 and on a closed port of the peer; room
simulators that ask for the source's stream and record it.

The radio list and the favourites live in the source's stored manifest:
tests seed it before the start or edit the file while the server runs,
and read the version the server stores back.

One second after start every user sends its reset ("user:select:@server.?"
then "stream:radio"), which makes the radio list the current stream of
the source the user joins; each test waits for that first, so its own
actions are not overtaken by it.
"""

from __future__ import annotations

import json
import time
import unittest

from audio_kit import Room, have_tools, read_wav, room_path, tone_hz, without_silent_frames
from lanpeer import PEER_IP, LanTestCase, VirtualLan, scaled
from sources_kit import (WEB_BASE, WINDOW_BROWSER, WINDOW_PLAYING, WINDOW_POPUP, MenuWatcher,
                         SourceDriver, captions, dead_url, favorites_of, has_source_services,
                         manifest_path, seed_stations, source_group, source_id,
                         station, stations_of, wait_manifest)
from tamberlan import OP_MENU_ANSWER, status_request
from tamberlan.radio import Icecast, two_tones

SOURCE = source_id(0)
HASH = f"#{SOURCE.text}:"
HAVE_RADIO = have_tools("icecast2", "ffmpeg") and room_path().exists()

_hosts_sources = None


def server_hosts_sources() -> bool:
    """Asked once per run: does this build's server host source services?"""
    global _hosts_sources
    if _hosts_sources is None:
        with VirtualLan({"synology/arch": "1"}, start=False) as lan:
            peer = lan.peer()
            lan.start_server()
            lan.wait_ready()
            _hosts_sources = has_source_services(lan, peer)
    return _hosts_sources


class SourceTestCase(LanTestCase):
    stations: list = None     # seeded radio list of the first source (None: none stored)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not server_hosts_sources():
            raise unittest.SkipTest("the server hosts no source services yet "
                                    "(no answer of type SYN.00.server for " + SOURCE.text + ")")

    def lan_options(self):
        return {"ini": {"synology/arch": "2"}, "start": False}

    def setUp(self):
        super().setUp()
        self.peer = self.lan.peer(name="panel")
        self.before_start()
        if self.stations is not None:
            seed_stations(self.lan, SOURCE, self.stations)
        self.lan.start_server()
        self.lan.wait_ready()
        self.driver = SourceDriver(self.peer, SOURCE)
        self.menus = MenuWatcher(self.peer, SOURCE)
        # The first user's reset makes the radio list current.
        self.driver.status(lambda s: s.get("stream") == "radio", "stream=radio after the reset")
        self.menus.refresh()

    def before_start(self):
        pass

    def player(self):
        return self.menus.static(WINDOW_PLAYING, "player")

    def wait_player(self, check, what, timeout=10.0):
        return self.menus.wait(lambda m: (p := m.static(WINDOW_PLAYING, "player")) and check(p)
                               and p, what, timeout)

    def browse(self, stream, check=lambda items: True, what=""):
        self.assertEqual(self.driver.act(f"browse:{stream}"), ["ok"])
        return self.menus.wait_list(WINDOW_BROWSER, check, what or f"the {stream} list")


class SourceManifestTest(SourceTestCase):
    """A fresh source: the default stations, their status records and
    browse menu; the defaults come back when the list is deleted."""

    def test_fresh_source_gets_the_42_default_stations(self):
        doc = wait_manifest(self.lan, SOURCE, lambda d: len(stations_of(d)) == 42,
                            "42 stations")
        radio = doc["setup"]["radio"]
        self.assertEqual(str(radio["station_size"]), "256")
        self.assertEqual(favorites_of(doc), [])
        self.assertEqual(str(doc["state"]["favorite"]["favorite_size"]), "256")
        self.assertEqual(doc["service"]["name"], "My Music 01")
        self.assertEqual(doc["service"]["type"], "SYN.00.server")
        rows = stations_of(doc)
        for number, name, cover in ((1, "SRF 1", "srf1.png"), (2, "SRF 2", "srf2.png"),
                                    (13, "Enrgy Zürich", "nrgz.png"), (22, "SWR1", "swr1.png"),
                                    (28, "OE1", "oe-1.png"), (42, "Radio Deejay", "deejay.png")):
            with self.subTest(row=number):
                self.assertEqual((rows[number - 1]["name"], rows[number - 1]["cover"]),
                                 (name, cover))
        self.assertTrue(all(r["url"].startswith("http://") for r in rows), rows)

        # The list as status records: a head, then one record per entry.
        self.peer.clear()
        self.assertEqual(self.driver.act("radio:list"), ["ok"])
        records = self.driver.records("radio", 2.0)
        self.assertEqual(records[0], ["radio", "list", "count=42"])
        self.assertEqual(len(records), 43, records[:3])
        self.assertEqual(records[1], ["radio", "list", "index=1", "name=SRF 1",
                                      f"cover={WEB_BASE}coverart/radio/srf1.png"])
        self.assertEqual(records[42][2:4], ["index=42", "name=Radio Deejay"])

        # The browse menu shows the same list.
        items = self.browse("radio", lambda items: len(items) == 42)
        first = items[0]
        self.assertEqual((first["text"], first["image"], first["action"], first["icon_action"],
                          first["icon"], first["info"]),
                         ("SRF 1", "coverart/radio/srf1.png", HASH + "stream:radio;play:1",
                          HASH + "stream:radio;play:1", "pictures/play_gray.png", ""))
        self.assertEqual(items[12]["text"], "Enrgy Zürich")
        path = self.menus.wait(lambda m: m.static(WINDOW_BROWSER, "path"), "a path")
        self.assertEqual(path["text"], "My Music 01 - Halvo Radio")

    def test_deleting_the_station_list_restores_the_defaults(self):
        wait_manifest(self.lan, SOURCE, lambda d: len(stations_of(d)) == 42, "42 stations")
        self.browse("radio", lambda items: len(items) == 42)
        seed_stations(self.lan, SOURCE, [station("Only", dead_url("only"))])
        doc = wait_manifest(self.lan, SOURCE, lambda d: [s["name"] for s in stations_of(d)]
                            == ["Only"], "the edited list stored back")
        self.menus.wait_list(WINDOW_BROWSER, lambda i: captions(i) == ["Only"], "the edited list")

        del doc["setup"]["radio"]["station_list"]
        manifest_path(self.lan, SOURCE).write_text(json.dumps(doc))
        doc = wait_manifest(self.lan, SOURCE, lambda d: len(stations_of(d)) == 42,
                            "the defaults again")
        self.assertEqual(stations_of(doc)[0]["name"], "SRF 1")
        self.menus.wait_list(WINDOW_BROWSER, lambda i: len(i) == 42 and i[0]["text"] == "SRF 1",
                             "the default list in the menu")


class SourceMenuTest(SourceTestCase):
    """The three menus through menu requests and answers."""

    stations = ([station('Quote " back \\ line\nfeed\ttab', dead_url("odd"), "odd.png")]
                + [station(f"Station {n:03}", dead_url(f"s{n}")) for n in range(2, 151)])

    def test_plugin_list_and_current_stream(self):
        plugins = [  # caption, action, icon action, popup action, image
            ("Favorites", "browse:favorite", "stream:favorite", "", "pictures/favorites.png"),
            ("Halvo Radio", "browse:radio", "stream:radio", "", None),
            ("Music Server", "browse:music", "stream:music", "", "pictures/music.png"),
            ("Internet Radio", "browse:airable.radios", "stream:airable.radios", "",
             "coverart/airable/radios.png"),
            ("Spotify", "spotify:connect;intent:spotify", "stream:spotify",
             "spotify:popup:show:menu", "coverart/spotify/spotify.png"),
            ("TIDAL", "browse:airable.tidal", "stream:airable.tidal", "",
             "coverart/airable/tidal.png"),
            ("Deezer", "browse:airable.deezer", "stream:airable.deezer", "",
             "coverart/airable/deezer.png"),
            ("Podcasts", "browse:airable.feeds", "stream:airable.feeds", "",
             "coverart/airable/feeds.png"),
        ]
        # The plug-ins this build has, in the order of the table.
        items = self.menus.wait_list(WINDOW_BROWSER, lambda i: len(i) >= 2, "the plug-in list")
        table = {p[0]: p for p in plugins}
        names = captions(items)
        self.assertEqual(names[:2], ["Favorites", "Halvo Radio"])
        self.assertEqual(names, [p[0] for p in plugins if p[0] in names], "order of the table")
        for item in items:
            caption, act, icon_act, popup, image = table[item["text"]]
            with self.subTest(plugin=caption):
                self.assertEqual(item["opcode"], "action")
                self.assertEqual((item["text"], item["action"], item["icon_action"],
                                  item["popup_action"]),
                                 (caption, HASH + act, HASH + icon_act, HASH + popup))
                current = caption == "Halvo Radio"
                self.assertEqual(item["icon"], "pictures/play_white.png" if current
                                 else "pictures/play_gray.png")
                if image:
                    self.assertEqual(item["image"], image)
        self.assertEqual(self.menus.static(WINDOW_BROWSER, "path")["text"], "My Music 01")

        # Another stream: only the two rows that change travel, then one publish.
        self.menus.pump(1.0)
        mark = self.menus.mark()
        self.assertEqual(self.driver.act("stream:favorite"), ["ok"])
        self.menus.wait(lambda m: m.rows[WINDOW_BROWSER][0]["icon"] == "pictures/play_white.png",
                        "favourites current")
        self.menus.pump(1.0)
        sent = self.menus.since(mark, WINDOW_BROWSER)
        self.assertEqual(sorted(int(o["item_id"]) for o in sent if o["opcode"] == "action"),
                         [0, 1], sent)
        self.assertEqual(self.menus.rows[WINDOW_BROWSER][1]["icon"], "pictures/play_gray.png")
        self.assertEqual(sent[-1]["opcode"], "publish", sent)
        self.assertEqual(self.driver.act("stream:nosuch"), ["error:stream not found"])
        self.assertEqual(self.driver.act("stream:airplay"), ["error:stream not found"])

    def test_player_item_and_escaped_captions(self):
        self.assertEqual(self.driver.act("stream:radio;play:1"), ["ok", "ok"])
        player = self.wait_player(lambda p: p["line_2"] == "Track not found", "Track not found")
        name = 'Quote " back \\ line\nfeedtab'     # the tab is dropped
        self.assertEqual((player["line_1"], player["service"], player["icons"], player["pause"],
                          player["action"]),
                         (name, "radio", "0110000", "no", HASH))
        # On the wire: backslash before quote and backslash, backslash-n.
        raw = [p.body.text for p in self.peer.history if p.opcode == OP_MENU_ANSWER
               and p.body.menu == SOURCE]
        self.assertTrue(any(b'"line_1":"Quote \\" back \\\\ line\\nfeedtab"' in t for t in raw))

        # The playing screen lists the entries (the first page here), the
        # playing one white.
        self.assertEqual(self.menus.count(WINDOW_PLAYING), 150)
        items = self.menus.wait(lambda m: (r := m.rows[WINDOW_PLAYING]).get(0) and r.get(1)
                                and r[0]["icon"] == "pictures/play_white.png" and [r[0], r[1]],
                                "the first two rows of the playing list")
        self.assertEqual((items[0]["text"], items[0]["action"], items[0]["icon"],
                          items[0]["popup_action"], items[0]["image"]),
                         (name, HASH + "play:1", "pictures/play_white.png",
                          HASH + "favorite:popup:show:add", "coverart/radio/odd.png"))
        self.assertEqual((items[1]["icon"], items[1]["popup_action"]),
                         ("pictures/play_gray.png", HASH))
        # The service's info is the track's name as it is (the tab too);
        # its cover is published as a web address.
        status = self.driver.status(lambda s: s.get("info") == self.stations[0]["name"],
                                    "the station as info")
        self.assertEqual((status["stream"], status["cover"]),
                         ("radio", WEB_BASE + "coverart/radio/odd.png"))

    def test_refresh_sends_the_first_page_and_a_page_request_the_rest(self):
        self.browse("radio", lambda items: len(items) == 150)
        self.menus.pump(1.0)
        cases = [  # request, item ids expected, a prepare expected
            (lambda: self.menus.refresh(WINDOW_BROWSER), set(range(100)), True),
            (lambda: self.menus.page(WINDOW_BROWSER, 100), set(range(100, 150)), False),
            (lambda: self.menus.page(WINDOW_BROWSER, 100), set(), False),
        ]
        for n, (ask, ids, prepare) in enumerate(cases):
            with self.subTest(step=n):
                mark = self.menus.mark()
                ask()
                self.menus.pump(scaled(2.0))
                sent = self.menus.since(mark, WINDOW_BROWSER)
                got = [int(o["item_id"]) for o in sent if o["opcode"] == "action"]
                self.assertEqual(sorted(got), sorted(ids), "each item once")
                prepares = [o for o in sent if o["opcode"] == "prepare"]
                self.assertEqual(len(prepares), 1 if prepare else 0, prepares)
                if prepare:
                    self.assertEqual(prepares[0]["item_count"], "150")
                    self.assertEqual(prepares[0]["url"], WEB_BASE)
                    self.assertEqual(prepares[0]["locale"], "en")
                    self.assertIn("path", [o["opcode"] for o in sent])
                # Each tick that sends items closes with a publish.
                publishes = [o for o in sent if o["opcode"] == "publish"]
                if ids:
                    self.assertEqual(sent[-1]["opcode"], "publish")
                else:
                    self.assertEqual(publishes, [])
        # Each item still carries its own values.
        self.assertEqual(self.menus.rows[WINDOW_BROWSER][149]["text"], "Station 150")
        self.assertEqual(self.menus.rows[WINDOW_BROWSER][149]["action"],
                         HASH + "stream:radio;play:150")

    def test_unchanged_rebuild_sends_nothing(self):
        self.browse("radio", lambda items: len(items) == 150)
        self.menus.pump(1.5)
        mark = self.menus.mark()
        answers = self.menus.answers
        # A status request makes the source publish its status and rebuild
        # all three menus; nothing in them changed.
        self.peer.send(status_request(SOURCE))
        self.driver.status(lambda s: True, "the status")
        self.menus.pump(scaled(1.5))
        self.assertEqual(self.menus.since(mark), [])
        self.assertEqual(self.menus.answers, answers)


@unittest.skipUnless(HAVE_RADIO, "icecast2, ffmpeg or tamber_room missing")
class RadioPlaybackTest(SourceTestCase):
    """A station on icecast2 played into a room simulator."""

    TITLE = "Tamber - Test Tune"

    def before_start(self):
        self.ice = self.lan.partner(Icecast)
        self.radio = self.ice.source("/tamber.mp3", tune=two_tones(440, 1000),
                                     name="Tamber Radio", title=self.TITLE)
        self.stations = [station("Nowhere", dead_url("nowhere")),
                         station("Tamber Radio", self.radio.url, "tamber.png"),
                         station("Third", dead_url("third"))]

    def room(self, duration, *args):
        return Room(self.lan, SOURCE.raw.hex(), source_group(0), ip=PEER_IP, duration=duration,
                    wav=True, args=("--swap", *args))

    def assert_tune(self, room_obj):
        report = room_obj.wait()
        self.assertIn(44100, report["sample_rates"], report)
        rate, samples = read_wav(room_obj.wav)
        pcm = without_silent_frames(samples)
        self.assertGreater(len(pcm), rate * 2, "more than a second of sound")
        body = pcm[len(pcm) // 6 * 2:]     # a third in, on a frame's first sample
        self.assertAlmostEqual(tone_hz(body[0::2], rate), 440, delta=5)
        self.assertAlmostEqual(tone_hz(body[1::2], rate), 1000, delta=10)
        return report

    def test_station_plays_stops_with_the_requests_and_resumes(self):
        self.assertEqual(self.driver.act("stream:radio;play:2"), ["ok", "ok"])
        status = self.driver.status(lambda s: s.get("info") == "Tamber Radio", "the station")
        self.assertEqual((status["name"], status["stream"], status["cover"]),
                         ("My Music 01", "radio", WEB_BASE + "coverart/radio/tamber.png"))
        self.driver.service_answer(lambda a: a.info == "Tamber Radio" and a.stream == "radio",
                                   "the station as info")
        player = self.wait_player(lambda p: p["line_2"] == self.TITLE, "the ICY title")
        self.assertEqual(player["line_1"], "Tamber Radio")
        self.assertNotEqual(player["line_3"], "", "the decoder describes the stream")
        self.radio.set_title("Café del Mar", charset="ISO-8859-1")
        self.wait_player(lambda p: p["line_2"] == "Café del Mar", "the new title")

        # A room asks for the stream: it hears the tune.
        self.assert_tune(self.room(6))

        # The room stops asking: the player stops and leaves the station.
        self.wait_player(lambda p: p["line_3"] == "", "the stopped player", timeout=8)
        deadline = time.monotonic() + scaled(5)
        while self.ice.listeners("/tamber.mp3") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.ice.listeners("/tamber.mp3"), 0, "the decoder hung up")

        # A new request starts the same station again.
        room = self.room(6)
        self.wait_player(lambda p: p["line_3"] != "" and p["line_1"] == "Tamber Radio",
                         "the player running again")
        self.assert_tune(room)


class PlaylistTest(SourceTestCase):
    """next, previous and play on the radio list; a dead station; the
    empty favourites."""

    stations = [station(n, dead_url(n.lower())) for n in ("One", "Two", "Three")]

    def test_steps_wrap_and_bad_numbers_keep_the_entry(self):
        steps = [  # action, reply, station playing afterwards
            ("play:3", "ok", "Three"),
            ("next", "ok", "One"),
            ("previous", "ok", "Three"),
            ("previous", "ok", "Two"),
            ("play:4", "error:number out of range", "Two"),
            ("play:0", "error:number out of range", "Two"),
            ("play:x", "error:number out of range", "Two"),
            ("next", "ok", "Three"),
            ("play", "ok", "One"),
        ]
        for text, reply, name in steps:
            with self.subTest(action=text):
                self.assertEqual(self.driver.act(text), [reply])
                self.driver.status(lambda s: s.get("info") == name, f"info={name}")
                self.wait_player(lambda p: p["line_1"] == name
                                 and p["line_2"] == "Track not found", f"{name} not found")
        # The dead entry stays selected and listed.
        self.assertEqual(self.driver.act("radio:list"), ["ok"])
        self.assertEqual(self.driver.records("radio", 1.5)[0], ["radio", "list", "count=3"])
        self.driver.status(lambda s: s.get("info") == "One", "still One")

    @unittest.skipUnless(room_path().exists(), "tamber_room is not built")
    def test_rooms_asking_start_the_first_entry_then_the_one_playing(self):
        def listen(name):
            mark = self.lan.mark()
            room = Room(self.lan, SOURCE.raw.hex(), source_group(0), ip=PEER_IP, duration=2)
            self.lan.wait_for_line(f'player_ffmpeg: playing "{dead_url(name.lower())}"',
                                   stream="stdout", since=mark)
            self.driver.status(lambda s: s.get("info") == name, f"info={name}")
            room.wait()
            self.wait_player(lambda p: p["line_3"] == "" and p["line_1"] == name,
                             "the player stopped", timeout=8)

        listen("One")          # nothing chosen yet: the first entry
        self.assertEqual(self.driver.act("play:3"), ["ok"])
        self.wait_player(lambda p: p["line_1"] == "Three", "Three")
        time.sleep(scaled(3.0))  # no room asks: the transmitter has stopped
        listen("Three")        # the entry chosen last starts again

    def test_empty_favourites(self):
        self.assertEqual(self.driver.act("stream:favorite;play:1"),
                         ["ok", "warning:playlist is empty"])
        self.assertEqual(self.driver.act("next"), ["ok"])
        self.assertEqual(self.driver.act("previous"), ["ok"])
        items = self.browse("favorite", lambda i: len(i) == 1)
        self.assertEqual((items[0]["text"], items[0]["action"], items[0]["image"]),
                         ("No entries found", HASH, "pictures/favorites.png"))
        self.assertEqual(self.menus.static(WINDOW_BROWSER, "path")["text"],
                         "My Music 01 - Favorites")


class FavouritesTest(SourceTestCase):
    """Favourites filled from the playing station and rearranged."""

    stations = [station("Alpha", dead_url("alpha"), "alpha.png"),
                station("Bravo", dead_url("bravo"), "bravo.png"),
                station("Charlie", dead_url("charlie"), "charlie.png")]

    def favourites(self, names, what):
        doc = wait_manifest(self.lan, SOURCE, lambda d: [f["name"] for f in favorites_of(d)]
                            == names, what)
        items = self.menus.wait_list(WINDOW_BROWSER, lambda i: captions(i) == names,
                                     f"{names} in the favourites menu")
        return favorites_of(doc), items

    def add_playing(self, number, name):
        self.assertEqual(self.driver.act(f"play:{number}"), ["ok"])
        self.wait_player(lambda p: p["line_1"] == name, f"{name} playing")
        self.driver.send("favorite:add:playing")

    def test_add_once_and_rearrange(self):
        self.browse("favorite", lambda i: captions(i) == ["No entries found"])
        self.add_playing(1, "Alpha")
        stored, items = self.favourites(["Alpha"], "Alpha added")
        self.driver.send("favorite:add:playing")          # the same url again
        self.add_playing(2, "Bravo")
        self.add_playing(3, "Charlie")
        stored, items = self.favourites(["Alpha", "Bravo", "Charlie"], "three favourites")
        self.assertEqual(stored[0], {"type": "track", "name": "Alpha", "url": dead_url("alpha"),
                                     "cover": "coverart/radio/alpha.png"})
        self.assertEqual(stored[1]["cover"], "coverart/radio/bravo.png")
        self.assertEqual([i["image"] for i in items[:2]],
                         ["coverart/radio/alpha.png", "coverart/radio/bravo.png"])
        self.assertEqual([(i["action"], i["popup_action"]) for i in items],
                         [(HASH + f"stream:favorite;play:{n}",
                           HASH + f"favorite:popup:show:edit:{n}") for n in (1, 2, 3)])

        edits = [  # action, order afterwards
            ("favorite:1:right", ["Bravo", "Alpha", "Charlie"]),
            ("favorite:3:left", ["Bravo", "Charlie", "Alpha"]),
            ("favorite:1:left", ["Bravo", "Charlie", "Alpha"]),
            ("favorite:3:right", ["Bravo", "Charlie", "Alpha"]),
            ("favorite:3:begin", ["Alpha", "Bravo", "Charlie"]),
            ("favorite:1:end", ["Bravo", "Charlie", "Alpha"]),
            ("favorite:0:remove", ["Bravo", "Charlie", "Alpha"]),
            ("favorite:2:remove", ["Bravo", "Alpha"]),
        ]
        for text, names in edits:
            with self.subTest(edit=text):
                self.driver.send(text)
                stored, _ = self.favourites(names, f"{names} after {text}")
                self.assertEqual({f["url"] for f in stored},
                                 {dead_url(n.lower()) for n in names})
        # The playing entry of the favourites, from the menu's play action.
        self.assertEqual(self.driver.act("stream:favorite;play:2"), ["ok", "ok"])
        self.wait_player(lambda p: p["line_1"] == "Alpha", "Alpha from the favourites")
        self.driver.status(lambda s: s.get("cover") == WEB_BASE + "coverart/radio/alpha.png"
                           and s.get("stream") == "favorite", "the favourite's cover")

    def test_stored_covers(self):
        doc = wait_manifest(self.lan, SOURCE, lambda d: favorites_of(d) == [], "no favourites")
        covers = [  # stored cover, the picture shown
            ("coverart/radio/srf1.png", "coverart/radio/srf1.png"),
            ("srf1.png", "coverart/radio/srf1.png"),
            ("", "pictures/favorites.png"),
            ("http://10.213.0.2/cover.png", "http://10.213.0.2/cover.png"),
        ]
        doc["state"]["favorite"]["favorite_list"] = [
            {"type": "track", "name": f"F{n}", "url": dead_url(f"f{n}"), "cover": cover}
            for n, (cover, _) in enumerate(covers)]
        manifest_path(self.lan, SOURCE).write_text(json.dumps(doc))
        items = self.browse("favorite", lambda i: captions(i) == ["F0", "F1", "F2", "F3"])
        self.assertEqual([i["image"] for i in items], [shown for _, shown in covers])

    def test_popups(self):
        self.assertEqual(self.driver.act("play:1"), ["ok"])
        self.wait_player(lambda p: p["line_1"] == "Alpha", "Alpha playing")
        popups = [  # action, buttons (caption, action)
            ("favorite:popup:show:add", [("Add to favorites", "popup:hide;favorite:add:playing")]),
            ("favorite:popup:show:edit:2", [
                ("Move left", "popup:hide;favorite:2:left"),
                ("Move right", "popup:hide;favorite:2:right"),
                ("Move to the beginning", "popup:hide;favorite:2:begin"),
                ("Move to the end", "popup:hide;favorite:2:end"),
                ("Remove from favorites", "popup:hide;favorite:popup:show:delete:2")]),
            ("favorite:popup:show:delete:2", [
                ("Delete favorite permanently", "popup:hide;favorite:2:remove")]),
        ]
        for text, buttons in popups:
            with self.subTest(popup=text):
                mark = self.menus.mark()
                self.driver.send(text)
                want = [(c, HASH + a) for c, a in buttons]
                self.menus.wait(lambda m: [(b["text"], b["action"]) for b in m.items(WINDOW_POPUP)
                                           if b] == want, f"the popup {text}")
                self.assertTrue(all(b["opcode"] == "button" for b in
                                    self.menus.items(WINDOW_POPUP)))
                self.menus.wait(lambda m: any(o["popup"] == "2" for o in
                                              m.since(mark, WINDOW_POPUP, "publish")),
                                "a publish with popup 2")
        # The popup's own action adds the playing station.
        self.driver.send("popup:hide;favorite:add:playing")
        wait_manifest(self.lan, SOURCE, lambda d: [f["name"] for f in favorites_of(d)]
                      == ["Alpha"], "Alpha added from the popup")


if __name__ == "__main__":
    unittest.main()
