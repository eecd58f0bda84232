"""Menu tree end to end: the server (two user slots: users "User 01" and
"User 02", sources "My Music 01" and "My Music 02") in its namespace; in
the peer namespace a scripted room device (an amplifier with three rooms
that answers device and service requests, reports its rooms' volumes and
records the actions it gets) and menu clients that connect to the menu
server from addresses of their own, read the windows of their slot and tap
items as a panel does.

Users and sources carry the default masks of their index ("1000000000" for
the first, "0100000000" for the second). The rooms: Kitchen for the first
user's position, Attic for the second's, Hall for both. One second after
start every user sends its reset, which joins it to the first source its
mask allows; the tests wait for that before they act.
"""

from __future__ import annotations

import json
import threading
import time
import unittest
from typing import Any, Callable, Optional

from audio_kit import Room, have_tools, read_wav, room_path, tone_hz, without_silent_frames
from lanpeer import PEER_IP, SERVER_ID, SERVER_IP, LanTestCase, scaled
from sources_kit import (RADIO_TITLE, manifest_path, seed_test_radio, source_group, source_id,
                         wait_manifest)
from tamberlan import (BROADCAST_ID, CLASS_ROOM, CLASS_USER, OP_ACTION, OP_DEVICE_REQUEST,
                       OP_SERVICE_JOIN, OP_SERVICE_LEAVE, OP_SERVICE_REQUEST, TbId,
                       status_answer)
from tamberlan.menu_client import MenuClient, MenuItem
from tamberlan.services import service_answer

USERS = 0
ROOMS = 1
PLAYING = 3
BROWSER = 4
POPUP = 6
VOLUME = 7

USER_1 = SERVER_ID.service(CLASS_USER, 0)
USER_2 = SERVER_ID.service(CLASS_USER, 1)
SOURCE_1 = source_id(0)
SOURCE_2 = source_id(1)
HAVE_RADIO = have_tools("icecast2", "ffmpeg") and room_path().exists()

ROOM_TEXTS = [
    dict(name="01:Kitchen", mask="1000000000", alias="kitchen"),
    dict(name="02:Attic", mask="0100000000", alias="attic"),
    dict(name="03:Hall", mask="1100000000", alias="hall"),
]


def ref(service: TbId) -> str:
    return "#" + service.text


class RoomDevice:
    """An amplifier with rooms on a peer of its own, run by a thread: it
    announces itself every few seconds and when asked, answers service
    requests about its rooms, sends their volumes as status answers, and
    keeps every action addressed to one of its rooms."""

    def __init__(self, lan, texts: list[dict[str, str]]) -> None:
        self.peer = lan.peer(name="amp")
        self.rooms = [self.peer.service_id(CLASS_ROOM, i) for i in range(len(texts))]
        self.texts = {room: dict(t, type="AMP.01.room", magic=f"room.{i + 1}")
                      for i, (room, t) in enumerate(zip(self.rooms, texts))}
        self.actions: list[tuple[TbId, str]] = []
        self.joins: list[tuple[int, TbId, Optional[TbId]]] = []  # (opcode, service, joined)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="room device", daemon=True)
        lan.add_cleanup(self.stop)

    def start(self) -> "RoomDevice":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(2.0)

    def announce(self) -> None:
        self.peer.announce(services=self.rooms)
        for room in self.rooms:
            self.peer.send(service_answer(room, **self.texts[room]))

    def set_volume(self, room: TbId, volume: int, flag: int = 0) -> None:
        alias = self.texts[room]["alias"]
        self.peer.send(status_answer(room, f"${alias}:status", volume=volume, volume_flag=flag))

    def _run(self) -> None:
        next_announce = 0.0
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= next_announce:
                self.announce()
                next_announce = now + 4.0
            try:
                self.peer.pump(0.05)
            except OSError:
                return  # the LAN is being taken down
            for p in self.peer.inbox:
                if p.error:
                    continue
                if p.opcode == OP_DEVICE_REQUEST and p.src == SERVER_ID:
                    self.peer.announce(services=self.rooms)
                elif p.opcode == OP_SERVICE_REQUEST and p.dest in self.texts:
                    self.peer.send(service_answer(p.dest, dest=SERVER_ID, **self.texts[p.dest]))
                elif p.opcode == OP_ACTION and p.body.target in self.texts:
                    with self._lock:
                        self.actions.append((p.body.target, p.body.text))
                elif p.opcode == OP_SERVICE_JOIN:
                    with self._lock:
                        self.joins.append((p.opcode, p.body.service, p.body.joined))
                elif p.opcode == OP_SERVICE_LEAVE:
                    with self._lock:
                        self.joins.append((p.opcode, p.body.service, None))
            self.peer.inbox.clear()

    def take_actions(self) -> list[tuple[TbId, str]]:
        with self._lock:
            out, self.actions = self.actions, []
            return out

    def wait_actions(self, check: Callable[[list[tuple[TbId, str]]], bool], what: str,
                     timeout: float = 5.0) -> list[tuple[TbId, str]]:
        got: list[tuple[TbId, str]] = []
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            got += self.take_actions()
            if check(got):
                return got
            time.sleep(0.05)
        raise AssertionError(f"the rooms never got {what}; got {got}")

    def leaves(self) -> list[TbId]:
        with self._lock:
            return [s for op, s, _ in self.joins if op == OP_SERVICE_LEAVE]


class MenuTreeTestCase(LanTestCase):
    def lan_options(self):
        return {"ini": {"synology/arch": "2"}, "start": False}

    def setUp(self):
        super().setUp()
        self.device = RoomDevice(self.lan, ROOM_TEXTS)
        self.kitchen, self.attic, self.hall = self.device.rooms
        self._clients = 0
        self.before_start()
        self.lan.start_server()
        self.lan.wait_ready()
        self.device.start()
        self.addCleanup(self.device.stop)

    def before_start(self):
        pass

    def client(self, wait_rooms: int = 2) -> MenuClient:
        """A new client from an address of its own, refreshed, once its users
        and sources lists and the rooms of its default user are there."""
        self._clients += 1
        ip = f"10.213.0.{20 + self._clients}"
        self.lan.add_peer_address(ip)
        c = MenuClient(SERVER_IP, netns=self.lan.peer_ns, source=ip,
                       name=f"client {self._clients}").connect(scaled(10))
        self.addCleanup(c.close)
        c.refresh()
        self.wait(c, lambda w: len(w(USERS).item_list()) == 2 and
                  len(w(ROOMS).item_list()) == wait_rooms and w(BROWSER).item_list(),
                  "the users, rooms and sources lists", timeout=15)
        return c

    def wait(self, c: MenuClient, check: Callable[[Callable[[int], Any]], Any], what: str,
             timeout: float = 6.0) -> Any:
        return c.wait_for(lambda cl: check(lambda n: cl.window(n)), scaled(timeout), what)

    @staticmethod
    def texts(c: MenuClient, window: int) -> list[str]:
        return [i.text for i in c.items(window)]

    def item(self, c: MenuClient, window: int, text: str) -> MenuItem:
        found = c.find_item(window, text=text)
        self.assertIsNotNone(found, f"no {text!r} in window {window}: {self.texts(c, window)}")
        return found

    def wait_item(self, c: MenuClient, window: int, text: str,
                  check: Callable[[MenuItem], Any], what: str, timeout: float = 6.0) -> MenuItem:
        return c.wait_for(lambda cl: (i := cl.find_item(window, text=text)) and check(i) and i,
                          scaled(timeout), f"{text} with {what}")

    def wait_resets(self) -> None:
        """Both users' resets have joined them to their sources: the users
        list of a client shows it in their info texts."""
        c = self.client()
        self.wait(c, lambda w: all(i.get("info").startswith("User listening to")
                                   for i in w(USERS).item_list()), "the users' resets",
                  timeout=10)
        c.close()


class SelectionTest(MenuTreeTestCase):
    def test_selecting_a_user_and_a_room_refilters_the_lists(self):
        c = self.client()
        self.assertEqual(self.texts(c, USERS), ["User 01", "User 02"])
        self.assertEqual(self.texts(c, ROOMS), ["Kitchen", "Hall"],
                         "the first user's rooms, in the order of their numbers")
        self.assertEqual(self.texts(c, BROWSER), ["My Music 01"])
        self.assertEqual(c.window(BROWSER).path, "Home")
        user1 = self.item(c, USERS, "User 01")
        self.assertEqual((user1.state, user1.get("image")), (1, "pictures/user.png"))
        self.assertTrue(user1.action.startswith("#M") and
                        user1.action.endswith(":menu:user:" + ref(USER_1)), user1.action)

        c.tap(self.item(c, USERS, "User 02"))
        self.wait(c, lambda w: [i.text for i in w(ROOMS).item_list()] == ["Attic", "Hall"],
                  "the second user's rooms")
        self.wait(c, lambda w: [i.text for i in w(BROWSER).item_list()] == ["My Music 02"],
                  "the second user's sources")
        self.wait_item(c, USERS, "User 02", lambda i: i.state == 1, "state 1")
        self.assertEqual(self.item(c, USERS, "User 01").state, 0)

        c.tap(self.item(c, ROOMS, "Hall"))
        self.wait_item(c, ROOMS, "Hall", lambda i: i.state == 1, "state 1")
        self.assertEqual(self.item(c, ROOMS, "Attic").state, 0)

        # Another client has a slot of its own: the first user, all of its rooms.
        other = self.client()
        self.assertEqual(self.texts(other, ROOMS), ["Kitchen", "Hall"])
        self.assertEqual(self.item(other, USERS, "User 01").state, 1)

    def test_a_reconnecting_client_finds_its_selections(self):
        c = self.client()
        c.tap(self.item(c, USERS, "User 02"))
        self.wait_item(c, USERS, "User 02", lambda i: i.state == 1, "state 1")
        ip = c.source
        c.close()
        again = MenuClient(SERVER_IP, netns=self.lan.peer_ns, source=ip).connect(scaled(10))
        self.addCleanup(again.close)
        again.refresh()
        self.wait(again, lambda w: [i.text for i in w(ROOMS).item_list()] == ["Attic", "Hall"],
                  "the second user's rooms again")


class JoinGraphTest(MenuTreeTestCase):
    def test_join_leave_power_stream_and_off_reach_a_second_client(self):
        self.wait_resets()
        c1 = self.client()
        c2 = self.client()
        green, red = "pictures/power_green.png", "pictures/power_red.png"

        kitchen = self.item(c1, ROOMS, "Kitchen")
        self.assertEqual((kitchen.get("icon"), kitchen.icon_action.split(":", 2)[2]),
                         (red, "join:" + ref(self.kitchen)))
        c1.tap_icon(kitchen)
        self.wait_item(c2, ROOMS, "Kitchen", lambda i: i.get("icon") == green, "a green icon")
        kitchen = self.wait_item(c1, ROOMS, "Kitchen", lambda i: i.get("icon") == green,
                                 "a green icon")
        self.assertTrue(kitchen.icon_action.endswith(":menu:leave:" + ref(self.kitchen)))

        c1.tap_icon(kitchen)
        self.wait_item(c2, ROOMS, "Kitchen", lambda i: i.get("icon") == red, "a red icon")

        for icon in (green, red):
            c1.send_line("menu:power:" + ref(self.hall))
            self.wait_item(c2, ROOMS, "Hall", lambda i, icon=icon: i.get("icon") == icon, icon)

        # A room that plays for another user shows blue and is taken over.
        c2.tap(self.item(c2, USERS, "User 02"))
        self.wait_item(c2, USERS, "User 02", lambda i: i.state == 1, "the second user")
        c2.send_line("menu:join:" + ref(self.hall))
        self.wait_item(c1, ROOMS, "Hall", lambda i: i.get("icon") == "pictures/power_blue.png",
                       "a blue icon")
        c1.tap_icon(self.item(c1, ROOMS, "Hall"))
        self.wait_item(c1, ROOMS, "Hall", lambda i: i.get("icon") == green, "a green icon")
        self.wait_item(c2, ROOMS, "Hall", lambda i: i.get("icon") == "pictures/power_blue.png",
                       "blue for the second user")

        # Stream: the user joins the source and the client's room the user.
        c1.tap(self.item(c1, ROOMS, "Kitchen"))
        self.wait_item(c1, ROOMS, "Kitchen", lambda i: i.state == 1, "the selected room")
        source = self.item(c1, BROWSER, "My Music 01")
        self.assertEqual(source.get("icon"), "pictures/play_white.png",
                         "the user's reset made it the playing source")
        c1.tap_icon(source)
        self.wait_item(c1, ROOMS, "Kitchen", lambda i: i.get("icon") == green, "switched on")

        # Off for the whole system: every room shows red in the other client.
        c1.send_line("menu:off:system")
        for room in ("Attic", "Hall"):
            self.wait_item(c2, ROOMS, room, lambda i: i.get("icon") == red, "switched off")
        self.wait_item(c1, ROOMS, "Kitchen", lambda i: i.get("icon") == red, "switched off")
        self.assertIn(BROADCAST_ID, self.device.leaves())


class DialogTestCase(MenuTreeTestCase):
    def popup_item(self, c: MenuClient, opcode: str, popup: int) -> MenuItem:
        return c.wait_for(lambda cl: cl.window(POPUP).popup == popup and
                          (items := cl.items(POPUP)) and items[0].opcode == opcode and items[0],
                          scaled(6), f"a {opcode} in the popup")


class RenameTest(DialogTestCase):
    def test_rename_reaches_the_service_and_its_manifest(self):
        c = self.client()
        c.tap_popup(self.item(c, USERS, "User 01"))
        edit = self.popup_item(c, "edit", 2)
        self.assertEqual((edit.text, edit.state), ("User 01", 1))
        self.assertTrue(edit.action.endswith(":menu:popup:hide;" + ref(USER_1) + ":name:set:"),
                        edit.action)
        c.tap(edit, "Guests")
        self.wait(c, lambda w: "Guests" in [i.text for i in w(USERS).item_list()],
                  "the new name in the users list")
        wait_manifest(self.lan, USER_1, lambda d: d["service"]["name"] == "Guests",
                      "the new name")


class PasswordTest(DialogTestCase):
    MESSAGE = "Incorrect password"

    def before_start(self):
        # The second user is kept with a password.
        path = manifest_path(self.lan, USER_2)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps({"service": {"name": "User 02", "password": "1234"}}))

    def test_password_prompt_and_incorrect_password(self):
        c = self.client()
        user2 = self.item(c, USERS, "User 02")
        self.assertTrue(user2.action.endswith(":menu:popup:show:password:" + ref(USER_2)))
        c.tap(user2)
        prompt = self.popup_item(c, "password", 2)
        self.assertEqual(prompt.get("caption"), "Password")
        c.tap(prompt, "4321")
        toast = self.popup_item(c, "text", 3)
        self.assertEqual(toast.text, self.MESSAGE)
        self.assertEqual(self.item(c, USERS, "User 01").state, 1, "nothing else changes")

        c.tap(user2)
        c.tap(self.popup_item(c, "password", 2), "1234")
        self.wait_item(c, USERS, "User 02", lambda i: i.state == 1, "the user selected")


class GermanPasswordTest(PasswordTest):
    MESSAGE = "Passwort ist nicht korrekt"

    def lan_options(self):
        return {"ini": {"synology/arch": "2", "synology/locale": "de"}, "start": False}


class GroupVolumeTest(MenuTreeTestCase):
    def test_steps_reach_the_rooms_as_relative_changes(self):
        self.wait_resets()
        c = self.client()
        self.wait(c, lambda w: [(i.opcode, i.text) for i in w(VOLUME).item_list()] ==
                  [("text", "No room currently switched on")], "the empty volume window")
        for room in (self.kitchen, self.hall):
            c.send_line("menu:join:" + ref(room))
        self.device.set_volume(self.kitchen, 20)
        self.device.set_volume(self.hall, 10)
        sliders = self.wait(c, lambda w: [(i.opcode, i.text, i.number("pos"))
                                          for i in w(VOLUME).item_list()] ==
                            [("slider", "Kitchen", 20), ("slider", "Hall", 10)] and
                            w(VOLUME).item_list(), "two sliders")
        self.assertEqual(sliders[0].action, ref(self.kitchen) + ":room:volume:")
        self.assertEqual((sliders[0].get("min"), sliders[0].get("max")), ("0", "40"))
        self.device.take_actions()

        steps = [  # line, relative change, loudest room reported afterwards
            ("menu:group:volume:plus", "5.00", 21),
            ("menu:group:volume:minus", "-4.76", 20),  # -1/21, rounded up
            ("menu:group:volume:set:30", "50.00", 30),
        ]
        for line, change, after in steps:
            with self.subTest(line=line):
                c.send_line(line)
                expected = f"room:volume:relative:set:{change}"
                got = self.device.wait_actions(
                    lambda a: {r for r, t in a if t == expected} == {self.kitchen, self.hall},
                    f"{expected} in both rooms")
                self.assertNotIn(self.attic, {r for r, _ in got})
                self.device.set_volume(self.kitchen, after)
                self.wait(c, lambda w: [i.number("pos") for i in w(VOLUME).item_list()][:1] ==
                          [after], f"Kitchen at {after}")

        # Beyond the range nothing is sent.
        c.send_line("menu:group:volume:set:41")
        time.sleep(scaled(1.0))
        self.assertEqual(self.device.take_actions(), [])


@unittest.skipUnless(HAVE_RADIO, "icecast2, ffmpeg or tamber_room missing")
class BrowseAndPlayTest(MenuTreeTestCase):
    TITLE = RADIO_TITLE

    def before_start(self):
        self.radio = seed_test_radio(self.lan, SOURCE_1, 150)

    def test_browse_page_play_and_hear_it(self):
        self.wait_resets()
        c = self.client()
        c.tap_icon(self.item(c, ROOMS, "Kitchen"))   # on for the first user

        # The source's plug-in list replaces the guest's own sources list.
        c.tap(self.item(c, BROWSER, "My Music 01"))
        radio = self.wait(c, lambda w: (i := [x for x in w(BROWSER).item_list()
                                               if x.text == "Halvo Radio"]) and i[0],
                          "the plug-in list")
        favorites = self.item(c, BROWSER, "Favorites")
        c.tap(favorites)
        self.wait(c, lambda w: "Favorites" in w(BROWSER).path, "the favourites list")
        c.send_line("menu:back")
        self.wait(c, lambda w: w(BROWSER).path == "My Music 01", "the plug-in list again")

        # The radio list, a page at a time. A list just switched to is sent
        # whole, one tick's share after the other; after a refresh only its
        # first page is, and the next pages on request.
        c.tap(radio)
        self.wait(c, lambda w: w(BROWSER).item_count == 150 and w(BROWSER).complete(0),
                  "the first page of 150 stations")
        prepares = c.window(BROWSER).prepares
        c.refresh()
        self.wait(c, lambda w: w(BROWSER).prepares > prepares and w(BROWSER).complete(0),
                  "the first page again after the refresh")
        time.sleep(scaled(0.3))
        self.assertNotIn(100, c.window(BROWSER, live=True).items)
        c.page(BROWSER, 100)
        self.wait(c, lambda w: w(BROWSER).complete(100), "the second page")
        self.assertEqual(c.window(BROWSER).items[149].text, "Station 150")

        # The play icon starts the station; the room simulator hears it.
        c.tap_icon(self.item(c, BROWSER, "Tamber Radio"))
        player = self.wait(c, lambda w: (p := w(PLAYING).player) and
                           p.get("line_1") == "Tamber Radio" and p, "the station playing")
        self.assertTrue(player.action.startswith(ref(SOURCE_1) + ":"), player.action)
        room = Room(self.lan, SOURCE_1.raw.hex(), source_group(0), ip=PEER_IP, duration=5,
                    wav=True, args=("--swap",))
        report = room.wait()
        self.assertIn(44100, report["sample_rates"], report)
        rate, samples = read_wav(room.wav)
        pcm = without_silent_frames(samples)
        self.assertGreater(len(pcm), rate * 2, "more than a second of sound")
        body = pcm[len(pcm) // 6 * 2:]
        self.assertAlmostEqual(tone_hz(body[0::2], rate), 440, delta=5)

        # Home leaves the source's list for the guest's own.
        c.send_line("menu:home")
        self.wait(c, lambda w: [i.text for i in w(BROWSER).item_list()] == ["My Music 01"],
                  "the guest's sources list")


class PlayingViewTest(MenuTreeTestCase):
    def test_the_playing_view_follows_the_users_source(self):
        self.wait_resets()
        c = self.client()
        self.wait(c, lambda w: (p := w(PLAYING).player) and
                  p.action.startswith(ref(SOURCE_1) + ":"), "the first source playing")
        c.tap(self.item(c, USERS, "User 02"))
        self.wait(c, lambda w: (p := w(PLAYING).player) and
                  p.action.startswith(ref(SOURCE_2) + ":"), "the second source playing")
        c.tap(self.item(c, USERS, "User 01"))
        self.wait(c, lambda w: (p := w(PLAYING).player) and
                  p.action.startswith(ref(SOURCE_1) + ":"), "the first source again")


if __name__ == "__main__":
    unittest.main()
