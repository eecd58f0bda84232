"""Audio end to end: the server's source services play files and radio
streams through their real players, FFmpeg and transmitters in the server
namespace; room simulators (tamber_room) and crafted requests
(tamberlan.audio) in the peer namespace hear them. The room simulator
itself is first checked against a stand-in transmitter written in Python.
No timing is asserted beyond what defines the behaviour (which rate, which
timeout); the benches measure."""

import itertools
import select
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from audio_kit import (Room, StandInTransmitter, align, have_tools, make_media, read_wav,
                       room_path, sine_frames, swap_pairs, tone_hz, tones_lavfi, tool_decode,
                       without_silent_frames)
from lanpeer import PEER_IP, SERVER_IP, LanTestCase, VirtualLan, scaled
from sources_kit import (WINDOW_PLAYING, MenuWatcher, SourceDriver, dead_url, seed_stations,
                         source_group, source_id, source_room, station)
from tamberlan import (AUDIO_PORT, OP_AUDIO_INSERT, OP_AUDIO_STREAM, DecodeError, TbId,
                       audio_request, decode)
from tamberlan.radio import DropServer, StallServer

HAVE_ROOM = room_path().exists()
HAVE_FFMPEG = have_tools("ffmpeg")


def peer_ip(n: int) -> str:
    return f"10.213.0.{1 + n}"


class SharedLan:
    """One virtual LAN (no server) per test class, with peer addresses
    10.213.0.2 .. 10.213.0.(1 + peers)."""

    peers = 1

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.lan = VirtualLan(start=False)
        cls.lan.open()
        for n in range(2, cls.peers + 1):
            cls.lan.add_peer_address(peer_ip(n))

    @classmethod
    def tearDownClass(cls):
        cls.lan.close()
        super().tearDownClass()


def counters(samples) -> list[int]:
    """First samples of each frame as unsigned 16-bit counters."""
    return [v & 0xFFFF for v in samples[0::2]]


@unittest.skipUnless(HAVE_ROOM, "tamber_room is not built")
class RoomSimulatorTest(SharedLan, unittest.TestCase):
    """The room simulator against a stand-in transmitter: what it writes is
    the stream in order, gaps refilled by resends."""

    SERVICE = TbId.parse("S025442D500010")
    GROUP = "236.240.0.1"

    def room(self, duration, *args, wav=True):
        return Room(self.lan, self.SERVICE.raw.hex(), self.GROUP, ip=PEER_IP,
                    duration=duration, wav=wav, args=args)

    def test_refuses_to_run_outside_the_virtual_lan(self):
        # A fresh empty namespace: no tbveth0, nothing could leave it.
        run = subprocess.run(["unshare", "--net", str(room_path()), "--service-id",
                              self.SERVICE.raw.hex(), "--group", self.GROUP, "--duration", "1"],
                             capture_output=True, text=True, timeout=10)
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertIn("not in a namespace of the virtual LAN", run.stderr)

    def test_reassembles_the_stream_and_recovers_dropped_packets(self):
        tx = StandInTransmitter(self.lan, self.SERVICE, self.GROUP, rate=48000)
        self.addCleanup(tx.close)
        for drop in (0.0, 0.1):
            with self.subTest(drop=drop):
                room = self.room(3, "--drop", str(drop), "--seed", "7")
                report = room.wait()
                self.assertFalse(report["packet_before_request"])
                self.assertEqual(report["sample_rates"], [48000])
                self.assertEqual(report["unrecovered"], 0, report)
                if drop:
                    self.assertGreater(report["dropped_on_purpose"], 20)
                    self.assertEqual(report["recovered"], report["dropped_stream"])
                    self.assertGreater(report["slots_requested"], 0)
                else:
                    self.assertEqual(report["resent_packets"], 0)
                # The stand-in flags the first packet after every request.
                self.assertLessEqual(abs(report["request_flagged"] - report["requests_sent"]), 2)
                rate, samples = read_wav(room.wav)
                self.assertEqual(rate, 48000)
                c = counters(samples)
                self.assertGreater(len(c), 48000 * 2)
                self.assertTrue(all((b - a) & 0xFFFF == 1 for a, b in zip(c, c[1:])),
                                "one unbroken counter: in order, nothing lost or repeated")
                self.assertTrue(all(samples[i + 1] == ~samples[i]
                                    for i in range(0, len(samples), 2)))
                time.sleep(AUDIO_STOP_S + 0.5)   # the stand-in goes idle

    def test_tone_log_tells_each_channels_frequency_with_loss(self):
        # 1600 Hz at 48 kHz is ten whole periods a packet: every packet
        # begins at a rising zero, so a count that skips the packet borders
        # reads 1440 Hz. 1000 Hz drifts against the packets.
        tx = StandInTransmitter(self.lan, self.SERVICE, self.GROUP, rate=48000,
                                frames=sine_frames(1600, 1000, 48000))
        self.addCleanup(tx.close)
        tones = Path(self.lan.dir) / "room.tones"
        report = self.room(3, "--drop", "0.1", "--seed", "5", "--tones", str(tones), "--tone-window",
                           "0.2", wav=False).wait()
        self.assertGreater(report["recovered"], 10)
        lines = [line.split() for line in tones.read_text().splitlines() if not line.startswith("#")]
        self.assertGreater(len(lines), 10)
        # Every packet taken is in the log: those kept and those recovered.
        kept = report["stream_packets"] - report["dropped_stream"] + report["recovered"]
        self.assertLessEqual(kept - sum(int(f[1]) for f in lines), report["duplicates"] + report["late"])
        self.assertGreaterEqual(kept - sum(int(f[1]) for f in lines), 0)
        for f in lines[1:-1]:
            self.assertEqual(f[2], "0", "no silent packet")
            self.assertAlmostEqual(float(f[3]), 1600, delta=16, msg=f)   # within 1 %
            self.assertAlmostEqual(float(f[4]), 1000, delta=10, msg=f)
        time.sleep(AUDIO_STOP_S + 0.5)   # the stand-in goes idle

    def test_swap_writes_left_first_and_stop_requests_ends_the_stream(self):
        tx = StandInTransmitter(self.lan, self.SERVICE, self.GROUP, rate=44100)
        self.addCleanup(tx.close)
        piped = Path(tempfile.mkdtemp(prefix="tamber-room-pipe-")) / "pcm"
        self.addCleanup(shutil.rmtree, piped.parent, True)
        room = self.room(5, "--swap", "--stop-requests-after", "1", "--pipe", f"cat > {piped}")
        report = room.wait()
        _, samples = read_wav(room.wav)
        self.assertTrue(all(samples[i] == ~samples[i + 1] for i in range(0, len(samples), 2)))
        self.assertEqual(piped.read_bytes(), samples.tobytes(), "the player gets what the WAV has")
        silence = (report["last_packet_ns"] - report["last_request_ns"]) / 1e9
        self.assertGreater(silence, 2.0)
        self.assertLess(silence, 3.0)


AUDIO_STOP_S = 2.4


def group_socket(test, group):
    """A socket in the peer namespace hearing only the stream group; closed
    with the test, so that the next one can bind the same port."""
    sock = test.lan.peer_udp(AUDIO_PORT, group, ip=PEER_IP, bind=group)
    test.addCleanup(sock.close)
    return sock


def unicast_socket(test, ip):
    sock = test.lan.peer_udp(AUDIO_PORT, ip=ip, bind=ip)
    test.addCleanup(sock.close)
    return sock


def collect(socks, duration):
    """(time, via, packet) of the audio packets heard meanwhile."""
    out = []
    deadline = time.monotonic() + duration
    while (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select(socks, [], [], left)
        for s in ready:
            data, _ = s.recvfrom(2048)
            try:
                p = decode(data)
            except DecodeError:
                continue
            if p.opcode in (OP_AUDIO_STREAM, OP_AUDIO_INSERT):
                out.append((time.monotonic(), s.getsockname()[0], p))
    return out


# Wall clock of the kernel's arrival stamps on the menu answers.
def now() -> float:
    return time.time()


@unittest.skipUnless(HAVE_ROOM and HAVE_FFMPEG, "tamber_room or ffmpeg missing")
class AudioTransmitterTest(LanTestCase):
    """The server's source services (architecture x64: eight of them, each
    with its player and transmitter) heard by rooms and crafted requests.
    What source i plays comes from its radio list, seeded before the
    start: "stream:radio;play:N" plays entry N at once; a room's first
    request powers the player on, which plays the entry chosen last (the
    first while none was) from its beginning. What a player does shows on
    the source's playing screen (line 1 the entry, line 2 its info, line 3
    the decoder's description, empty once the player stopped)."""

    peers = 6

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.media = Path(tempfile.mkdtemp(prefix="tamber-audio-media-"))
        cls.media.chmod(0o755)
        cls.long_mp3 = make_media(cls.media, "long.mp3", tones_lavfi(44100, 30),
                                  ["-c:a", "libmp3lame", "-b:a", "128k"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)
        super().tearDownClass()

    def lan_options(self):
        return {"ini": {"synology/arch": "x64"}, "start": False}

    def start(self, lists):
        """Seeds the radio list of each source in lists (index: stations),
        starts the server and makes the radio list the current stream of
        those sources; their playing screens are watched."""
        for index, stations in lists.items():
            seed_stations(self.lan, source_id(index), stations)
        self.peer = self.lan.peer(name="panel")
        for n in range(2, self.peers + 1):
            self.lan.add_peer_address(peer_ip(n))
        self.lan.start_server()
        self.lan.wait_ready()
        self.drivers = {i: SourceDriver(self.peer, source_id(i)) for i in lists}
        # The users' reset (one second after start) selects the radio list;
        # selecting it again is harmless and covers a source no user joined.
        self.drivers[0].status(lambda s: s.get("stream") == "radio", "the users' reset")
        self.menus = {}
        for index, driver in self.drivers.items():
            self.assertEqual(driver.act("stream:radio"), ["ok"])
            self.menus[index] = MenuWatcher(self.peer, source_id(index), (WINDOW_PLAYING,))
            self.menus[index].refresh()

    def play(self, index, number=1):
        self.assertEqual(self.drivers[index].act(f"stream:radio;play:{number}"), ["ok", "ok"])

    def wait_player(self, index, check, what, timeout=10.0):
        return self.menus[index].wait(
            lambda m: (p := m.static(WINDOW_PLAYING, "player")) and check(p) and p, what, timeout)

    def players(self, index, mark=0):
        """(arrival, player item) of the playing screen of source index since mark."""
        return [(t, o) for t, w, o in self.menus[index].log[mark:]
                if w == WINDOW_PLAYING and o["opcode"] == "player"]

    def pump_all(self, duration):
        deadline = time.monotonic() + duration
        while time.monotonic() < deadline:
            for menus in self.menus.values():
                menus.pump(0.02)

    def requester(self, index=0):
        send = unicast_socket(self, PEER_IP)
        service = source_id(index)

        def ask(slots=(), reply=PEER_IP, sock=send):
            packet = audio_request(service, reply, slots)
            packet.src, packet.seq = TbId.make(bytes(6), 1, 0), 0
            sock.sendto(packet.encode(), (SERVER_IP, AUDIO_PORT))
        return send, ask

    def test_stream_flows_only_while_asked_with_one_flag_per_burst(self):
        self.start({0: [station("Long", self.long_mp3)]})
        self.play(0)
        self.wait_player(0, lambda p: p["line_1"] == "Long" and p["line_3"] != "",
                         "the player decoding the file")
        unicast, ask = self.requester()
        group = group_socket(self, source_group(0))
        self.assertEqual(collect([group, unicast], 1.5), [],
                         "nothing before a request, though the player plays")
        asked = time.monotonic()
        ask()
        heard = collect([group], 0.6)
        self.assertGreater(len(heard), 40)
        self.assertEqual([p.body.request for _, _, p in heard[:1]], [1])
        self.assertEqual(sum(p.body.request for _, _, p in heard), 1)
        body = heard[0][2].body
        self.assertEqual((body.rate, body.latency, len(heard[0][2].encode())), (44100, 64, 1248))
        slots = [p.body.seq for _, _, p in heard]
        self.assertTrue(all((b - a) & 0xFF == 1 for a, b in zip(slots, slots[1:])), slots)
        for burst in (1, 3):
            with self.subTest(burst=burst):
                for _ in range(burst):
                    ask()
                last = time.monotonic()
                heard = collect([group], 0.5)
                flags = [p.body.request for _, _, p in heard]
                # Requests read in one tick raise one flag (the unit test
                # TheRequestFlagIsInExactlyOnePacketAfterABurst holds it to
                # that); a loaded machine may read a burst in two ticks.
                if burst == 1:
                    self.assertEqual(sum(flags), 1)
                else:
                    self.assertIn(sum(flags), range(1, burst + 1), flags)
                # The next packet sent after the request was read carries the
                # flag; a few may have been on the way, and on a loaded machine
                # the request may wait for the system thread (40 packets, about
                # 270 ms).
                self.assertIn(1, flags[:40])
        heard = collect([group], 4.0)
        self.assertGreater(heard[-1][0] - last, 2.0, "the stream goes on for 2400 ms")
        self.assertLess(heard[-1][0] - last, 3.0, "and then stops")
        self.assertEqual(collect([group], 1.0), [])
        self.assertLess(asked, last)
        # The player is told that nobody listens, and stops.
        self.wait_player(0, lambda p: p["line_3"] == "" and p["line_1"] == "Long",
                         "the stopped player", timeout=5)

    def test_the_same_slot_asked_by_two_rooms_goes_once_to_the_group(self):
        self.start({0: [station("Long", self.long_mp3)]})
        self.play(0)
        first, ask = self.requester()
        second_ip = peer_ip(2)
        second = unicast_socket(self, second_ip)
        group = group_socket(self, source_group(0))
        ask()
        heard = collect([group], 0.5)
        recent = [p.body.seq for _, _, p in heard[-20:]]
        shared = recent[-1]
        # Ten slots ahead of the shared one keep it queued until the second
        # room's request is in (five resends go out per millisecond).
        own = [s for s in recent[:-1]][-10:]
        ask(own + [shared])
        ask([shared], reply=second_ip, sock=second)
        resent = [(via, p) for _, via, p in collect([group, first, second], 0.3)
                  if p.opcode == OP_AUDIO_INSERT]
        to_shared = [via for via, p in resent if p.body.seq == shared]
        self.assertEqual(to_shared, [source_group(0)], resent)
        self.assertEqual(sorted(p.body.seq for via, p in resent if via == PEER_IP), sorted(own))
        self.assertFalse([p for via, p in resent if via == second_ip])

    def test_broken_requests_are_dropped_and_slots_above_255_ignored(self):
        self.start({0: [station("Long", self.long_mp3)]})
        self.play(0)
        unicast, ask = self.requester()
        group = group_socket(self, source_group(0))
        service = source_id(0)
        broken = [audio_request(service, PEER_IP, [1, 2], cut=3),      # cut inside a slot
                  audio_request(service, PEER_IP, [], cut=2),          # cut inside the count
                  audio_request(service, PEER_IP, [3, 4], count=40)]   # a lying count
        for packet in broken:
            packet.src, packet.seq = TbId.make(bytes(6), 1, 0), 0
            unicast.sendto(packet.encode(), (SERVER_IP, AUDIO_PORT))
        self.assertEqual(collect([group, unicast], 1.0), [],
                         "a broken request is dropped whole: it starts no stream")
        ask([256, 300, 0xFFFF])
        heard = collect([group, unicast], 1.0)
        self.lan.assert_running()
        self.assertGreater(len(heard), 100, "the well-formed request started the stream")
        self.assertEqual([p for _, _, p in heard if p.opcode == OP_AUDIO_INSERT], [],
                         "nothing resent for slots above 255")

    def test_files_play_at_their_output_rate_right_channel_first_as_ffmpeg_decodes(self):
        # The files outlast the rooms: at a track's end the radio list plays
        # the next entry (here the same one), which drops what the player
        # still holds, so a short file would be heard cut.
        seconds = 20
        mp3 = ["-c:a", "libmp3lame", "-b:a", "128k"]
        cases = [  # file, output rate, left / right Hz (0: mono), room options
            (make_media(self.media, "t44100.mp3", tones_lavfi(44100, seconds), mp3), 44100,
             (440, 1000), ["--drop", "0.05", "--seed", "5"]),
            (make_media(self.media, "t96000.flac", tones_lavfi(96000, seconds),
                        ["-c:a", "flac", "-sample_fmt", "s16"]), 48000, (440, 1000), []),
            (make_media(self.media, "t8000.wav", tones_lavfi(8000, seconds, 300, 700),
                        ["-c:a", "pcm_s16le"]), 32000, (300, 700), []),
            (make_media(self.media, "t11025.mp3", tones_lavfi(11025, seconds, 300, 700),
                        ["-c:a", "libmp3lame", "-b:a", "32k"]), 44100, (300, 700), []),
            (make_media(self.media, "mono.wav",
                        ["-f", "lavfi", "-i",
                         f"sine=frequency=500:sample_rate=44100:duration={seconds}"],
                        ["-c:a", "pcm_s16le"]), 44100, (500, 0), []),
        ]
        self.start({i: [station(Path(c[0]).name, c[0])] for i, c in enumerate(cases)})
        # A room's first request plays its source's first entry from the
        # beginning; nothing was played before.
        rooms = [source_room(self.lan, i, ip=peer_ip(i + 1), duration=6.5, wav=True, args=c[3])
                 for i, c in enumerate(cases)]
        for index, (room, (path, rate, (left, right), args)) in enumerate(zip(rooms, cases)):
            with self.subTest(file=Path(path).name):
                report = room.wait()
                self.assertFalse(report["packet_before_request"])
                self.assertEqual(report["sample_rates"][-1], rate, "silence first, at 44100")
                self.assertAlmostEqual(report["packet_rate"], rate / 300, delta=rate / 300 * 0.05)
                self.assertEqual(report["unrecovered"], 0, report)
                if args:
                    self.assertGreater(report["dropped_stream"], 0)
                    self.assertEqual(report["recovered"], report["dropped_stream"])
                wav_rate, ours = read_wav(room.wav)
                self.assertEqual(wav_rate, rate)
                reference = tool_decode(path, rate)
                offset, worst = align(without_silent_frames(ours),
                                      without_silent_frames(swap_pairs(reference)))
                self.assertGreaterEqual(offset, 0)
                self.assertLessEqual(worst, 1, "the PCM is the ffmpeg tool's decode")
                offset, _ = align(ours, swap_pairs(reference))
                quarter = (len(ours) - offset) // 8 * 2
                body = ours[offset + quarter:offset + quarter * 3]
                self.assertGreater(len(body), rate, "more than half a second heard")
                if right:
                    self.assertAlmostEqual(tone_hz(body[0::2], rate), right, delta=right * 0.02)
                    self.assertAlmostEqual(tone_hz(body[1::2], rate), left, delta=left * 0.02)
                else:
                    self.assertEqual(body[0::2], body[1::2], "mono: two equal samples")
                    self.assertAlmostEqual(tone_hz(body[0::2], rate), left, delta=left * 0.02)
                self.wait_player(index, lambda p: p["line_1"] == Path(path).name,
                                 "the file's entry on the playing screen")

    def test_a_stalling_server_ends_the_track_after_the_timeout(self):
        # Source 0: a server that stalls after 2 s of audio; source 1: one
        # that accepts and never answers (the open times out, shows as an
        # open error and is tried again). An end of track shows as the
        # next entry ("After") playing.
        playing = self.lan.partner(StallServer, prefix=StallServer.playing_prefix(2))
        silent = self.lan.partner(StallServer)
        self.start({0: [station("Stalling", playing.url), station("After", dead_url("after"))],
                    1: [station("Silent", silent.url), station("After", dead_url("after"))]})
        marks = {i: self.menus[i].mark() for i in (0, 1)}
        played = now()
        self.play(0)
        self.play(1)
        self.wait_player(0, lambda p: p["line_1"] == "After", "the end of the track",
                         timeout=45)
        ended_at = next(t for t, p in self.players(0, marks[0]) if p["line_1"] == "After")
        self.assertGreater(ended_at - played, 15,
                           "the track ends at the I/O timeout, not at the end of what came")
        self.assertEqual(playing.connections, 1, "ended, not reconnected")
        self.wait_player(1, lambda p: p["line_1"] == "Silent"
                         and p["line_2"] == "Track not found", "the open error", timeout=45)
        failed_at = next(t for t, p in self.players(1, marks[1])
                         if p["line_2"] == "Track not found")
        self.assertGreater(failed_at - played, 15)
        self.assertTrue(silent.wait_connections(2, timeout=scaled(10)), "tried again")
        self.pump_all(0.5)
        self.assertNotIn("After", [p["line_1"] for _, p in self.players(1, marks[1])],
                         "an open error is no end of track")

    def test_a_dropped_connection_reconnects(self):
        modes = ("reset", "close")
        drops = [self.lan.partner(DropServer, mode=mode, seconds=1.5, hold=0.2) for mode in modes]
        self.start({i: [station("Dropping", drop.url), station("After", dead_url(f"after{i}"))]
                    for i, drop in enumerate(drops)})
        marks = {i: self.menus[i].mark() for i in range(len(drops))}
        for i in range(len(drops)):
            self.play(i)
        deadline = time.monotonic() + scaled(20)
        while min(d.connections for d in drops) < 3 and time.monotonic() < deadline:
            self.pump_all(0.1)
        self.pump_all(0.5)
        for index, (mode, drop) in enumerate(zip(modes, drops)):
            with self.subTest(mode=mode):
                self.assertGreaterEqual(drop.connections, 3, "reconnected")
                shown = [p for _, p in self.players(index, marks[index])]
                since_play = list(itertools.dropwhile(lambda p: p["line_1"] != "Dropping", shown))
                self.assertTrue(since_play, shown)
                self.assertEqual({p["line_1"] for p in since_play}, {"Dropping"},
                                 "no end of track: the next entry never came")
                self.assertNotIn("Track not found", [p["line_2"] for p in since_play],
                                 "no open error")
                self.assertNotEqual(since_play[-1]["line_3"], "", "still decoding")


if __name__ == "__main__":
    unittest.main()
