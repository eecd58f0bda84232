"""Audio end to end: the transmitter test driver (tamber_audio_probe) plays
files and radio streams through real players, FFmpeg and transmitters in
the server namespace; room simulators (tamber_room) and crafted requests
(tamberlan.audio) in the peer namespace hear them. The room simulator
itself is first checked against a stand-in transmitter written in Python.
No timing is asserted beyond what defines the behaviour (which rate, which
timeout); the benches measure."""

import select
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from audio_kit import (Probe, Room, StandInTransmitter, align, have_tools, make_media,
                       probe_path, read_wav, room_for, room_path, swap_pairs, tone_hz,
                       tones_lavfi, tool_decode, without_silent_frames)
from lanpeer import PEER_IP, VirtualLan, scaled
from tamberlan import (AUDIO_PORT, OP_AUDIO_INSERT, OP_AUDIO_STREAM, DecodeError, TbId,
                       audio_request, decode)
from tamberlan.radio import DropServer, Icecast, StallServer, two_tones

HAVE_ROOM = room_path().exists()
HAVE_PROBE = probe_path().exists()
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


def wait_until_flowing(test, groups, timeout=15.0):
    """Returns once a packet of every stream group was heard."""
    socks = [test.lan.peer_udp(AUDIO_PORT, group, ip=PEER_IP, bind=group) for group in groups]
    try:
        waiting = set(groups)
        deadline = time.monotonic() + scaled(timeout)
        while waiting and time.monotonic() < deadline:
            waiting -= {via for _, via, _ in collect(socks, 0.1)}
        test.assertFalse(waiting, "the rooms' requests start their streams")
    finally:
        for sock in socks:
            sock.close()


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


@unittest.skipUnless(HAVE_ROOM and HAVE_PROBE and HAVE_FFMPEG,
                     "tamber_audio_probe, tamber_room or ffmpeg missing")
class AudioTransmitterTest(SharedLan, unittest.TestCase):
    """Real players and transmitters (the probe) heard by rooms."""

    peers = 6

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.media = Path(tempfile.mkdtemp(prefix="tamber-audio-media-"))
        cls.lan.add_cleanup(lambda: subprocess.run(["rm", "-rf", str(cls.media)]))
        cls.long_mp3 = make_media(cls.media, "long.mp3", tones_lavfi(44100, 30),
                                  ["-c:a", "libmp3lame", "-b:a", "128k"])

    def probe(self, urls=(), **kw):
        p = Probe(self.lan, urls, **kw)
        self.addCleanup(p.close)
        return p

    def requester(self, probe, player=0):
        ready = probe.ready[player]
        send = unicast_socket(self, PEER_IP)
        service = TbId(bytes.fromhex(ready["service_id"]))

        def ask(slots=(), reply=PEER_IP, sock=send):
            packet = audio_request(service, reply, slots)
            packet.src, packet.seq = TbId.make(bytes(6), 1, 0), 0
            sock.sendto(packet.encode(), (ready["address"], AUDIO_PORT))
        return ready, send, ask

    def test_stream_flows_only_while_asked_with_one_flag_per_burst(self):
        probe = self.probe([self.long_mp3])
        ready, unicast, ask = self.requester(probe)
        group = group_socket(self, ready["group"])
        self.assertEqual(collect([group, unicast], 1.5), [], "nothing before a request")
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
                self.assertEqual(sum(flags), 1)
                # The next packet sent after the request was read; a few may
                # have been on the way, more on a loaded machine (100 ms).
                self.assertIn(1, flags[:15])
        heard = collect([group], 4.0)
        self.assertGreater(heard[-1][0] - last, 2.0, "the stream goes on for 2400 ms")
        self.assertLess(heard[-1][0] - last, 3.0, "and then stops")
        self.assertEqual(collect([group], 1.0), [])
        self.assertLess(asked, last)
        probe.wait_event("reason", player=0, reason=2, timeout=5)

    def test_the_same_slot_asked_by_two_rooms_goes_once_to_the_group(self):
        probe = self.probe([self.long_mp3])
        ready, first, ask = self.requester(probe)
        second_ip = peer_ip(2)
        second = unicast_socket(self, second_ip)
        group = group_socket(self, ready["group"])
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
        self.assertEqual(to_shared, [ready["group"]], resent)
        self.assertEqual(sorted(p.body.seq for via, p in resent if via == PEER_IP), sorted(own))
        self.assertFalse([p for via, p in resent if via == second_ip])

    def test_broken_requests_are_dropped_and_slots_above_255_ignored(self):
        probe = self.probe([self.long_mp3])
        ready, unicast, ask = self.requester(probe)
        group = group_socket(self, ready["group"])
        service = TbId(bytes.fromhex(ready["service_id"]))
        broken = [audio_request(service, PEER_IP, [1, 2], cut=3),      # cut inside a slot
                  audio_request(service, PEER_IP, [], cut=2),          # cut inside the count
                  audio_request(service, PEER_IP, [3, 4], count=40)]   # a lying count
        for packet in broken:
            packet.src, packet.seq = TbId.make(bytes(6), 1, 0), 0
            unicast.sendto(packet.encode(), (ready["address"], AUDIO_PORT))
        ask([256, 300, 0xFFFF])
        heard = collect([group, unicast], 1.0)
        self.assertIsNone(probe.proc.poll())
        self.assertGreater(len(heard), 100, "the well-formed request started the stream")
        self.assertEqual([p for _, _, p in heard if p.opcode == OP_AUDIO_INSERT], [],
                         "nothing resent for slots above 255")

    def test_files_play_at_their_output_rate_right_channel_first_as_ffmpeg_decodes(self):
        mp3 = ["-c:a", "libmp3lame", "-b:a", "128k"]
        cases = [  # file, output rate, left / right Hz (0: mono), room options
            (make_media(self.media, "t44100.mp3", tones_lavfi(44100, 3), mp3), 44100,
             (440, 1000), ["--drop", "0.05", "--seed", "5"]),
            (make_media(self.media, "t96000.flac", tones_lavfi(96000, 3),
                        ["-c:a", "flac", "-sample_fmt", "s16"]), 48000, (440, 1000), []),
            (make_media(self.media, "t8000.wav", tones_lavfi(8000, 3, 300, 700),
                        ["-c:a", "pcm_s16le"]), 32000, (300, 700), []),
            (make_media(self.media, "t11025.mp3", tones_lavfi(11025, 3, 300, 700),
                        ["-c:a", "libmp3lame", "-b:a", "32k"]), 44100, (300, 700), []),
            (make_media(self.media, "mono.wav",
                        ["-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=3"],
                        ["-c:a", "pcm_s16le"]), 44100, (500, 0), []),
        ]
        probe = self.probe(players=len(cases))
        rooms = [room_for(self.lan, probe.ready[i], ip=peer_ip(i + 1), duration=6.5, wav=True,
                          args=c[3]) for i, c in enumerate(cases)]
        # A player's audio goes to the wire only while a room asks for it:
        # what it plays before then is not heard. A busy machine may start
        # the rooms late, so the files start once every stream flows.
        wait_until_flowing(self, [probe.ready[i]["group"] for i in range(len(cases))])
        for i, (path, *_rest) in enumerate(cases):
            probe.play(i, path)
        for room, (path, rate, (left, right), args) in zip(rooms, cases):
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
                body = ours[offset + len(reference) // 4:offset + len(reference) // 4 * 3]
                if right:
                    self.assertAlmostEqual(tone_hz(body[0::2], rate), right, delta=right * 0.02)
                    self.assertAlmostEqual(tone_hz(body[1::2], rate), left, delta=left * 0.02)
                else:
                    self.assertEqual(body[0::2], body[1::2], "mono: two equal samples")
                    self.assertAlmostEqual(tone_hz(body[0::2], rate), left, delta=left * 0.02)

    @unittest.skipUnless(have_tools("icecast2"), "icecast2 is not installed")
    def test_icecast_titles_reach_the_track_info_as_utf8(self):
        ice = self.lan.partner(Icecast)
        radio = ice.source("/tamber.mp3", tune=two_tones(440, 1000), title="Tamber - Start")
        probe = self.probe(players=1)
        room = room_for(self.lan, probe.ready[0], ip=PEER_IP, duration=8)
        probe.play(0, radio.url)
        probe.wait_event("track", player=0, predicate=lambda e: e.get("info") == "Tamber - Start")
        since = probe.mark()
        radio.set_title("Café del Mar - Sonné", charset="ISO-8859-1")
        probe.wait_event("track", since=since, player=0,
                         predicate=lambda e: e.get("info") == "Café del Mar - Sonné")
        report = room.wait()
        self.assertEqual(report["sample_rates"], [44100])
        self.assertEqual(probe.find("reason", player=0, reason=5), [])

    def test_a_stalling_server_ends_the_track_after_the_timeout(self):
        # Player 0: a server that stalls after 2 s of audio; player 1: one
        # that accepts and never answers (the open times out, is reported as
        # an open error and tried again).
        playing = self.lan.partner(StallServer, prefix=StallServer.playing_prefix(2))
        silent = self.lan.partner(StallServer)
        probe = self.probe(players=2)
        played = [probe.play(0, playing.url), probe.play(1, silent.url)]
        ended = probe.wait_event("reason", player=0, reason=5, timeout=45)
        self.assertGreater((ended["_t"] - played[0]["_t"]) / 1e9, 15,
                           "the track ends at the I/O timeout, not at the end of what came")
        self.assertEqual(playing.connections, 1)
        failed = probe.wait_event("reason", player=1, reason=4, timeout=45)
        self.assertGreater((failed["_t"] - played[1]["_t"]) / 1e9, 15)
        self.assertTrue(silent.wait_connections(2, timeout=scaled(10)), "tried again")
        self.assertEqual(probe.find("reason", player=1, reason=5), [])

    def test_a_dropped_connection_reconnects(self):
        for mode in ("reset", "close"):
            with self.subTest(mode=mode):
                drop = self.lan.partner(DropServer, mode=mode, seconds=1.5, hold=0.2)
                probe = self.probe(players=1)
                probe.play(0, drop.url)
                self.assertTrue(drop.wait_connections(3, timeout=scaled(20)))
                self.assertEqual(probe.find("reason", player=0), [],
                                 "no end of track, no open error")
                probe.close()


if __name__ == "__main__":
    unittest.main()
