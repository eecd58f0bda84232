"""The internet-radio partners (tamberlan.radio) on their own, as a client in
the server namespace sees them, without tamber-server: icecast2 fed by the
ffmpeg tool streams MP3 with the tune and its titles, and the stand-ins
stall, drop and serve ICY metadata as the player's tests expect them to."""

import array
import os
import shutil
import socket
import subprocess
import unittest

from lanpeer import PEER_IP, VirtualLan, in_netns, scaled
from tamberlan.radio import (DropServer, Icecast, IcyReader, IcyServer, StallServer,
                             two_tones)

HAVE_TOOLS = all(shutil.which(t) for t in ("icecast2", "ffmpeg", "ffprobe"))


def decoded_pcm(run: subprocess.CompletedProcess) -> array.array:
    pcm = array.array("h")
    pcm.frombytes(run.stdout[:len(run.stdout) // 4 * 4])
    return pcm


def netns_pids(ns: str) -> set[int]:
    out = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout
    return {int(p) for p in out.split()}


def tone_hz(samples, rate: int) -> float:
    """The frequency of a pure tone from its rising zero crossings."""
    rising = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    if len(rising) < 2:
        return 0.0
    return (len(rising) - 1) * rate / (rising[-1] - rising[0])


@unittest.skipUnless(HAVE_TOOLS, "icecast2 and ffmpeg are not installed (scripts/install-deps.sh)")
class RadioPartnersTest(unittest.TestCase):
    def setUp(self):
        self.lan = VirtualLan(start=False)
        self.addCleanup(self.lan.close)
        self.lan.open()

    def client(self, cmd, timeout=30, **kw):
        """A command in the server namespace: the player's side of the LAN."""
        return subprocess.run(["ip", "netns", "exec", self.lan.srv_ns, *cmd],
                              capture_output=True, timeout=scaled(timeout), **kw)

    def ffmpeg(self, url, *options, seconds=None, output=("-f", "null", "-")):
        cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", *options, "-i", url]
        if seconds is not None:
            cmd += ["-t", str(seconds)]
        return self.client(cmd + list(output))

    def test_icecast_streams_the_tune_to_the_server_namespace(self):
        ice = self.lan.partner(Icecast)
        cases = [  # mount, rate, tune, expected left / right Hz
            ("/tamber.mp3", 44100, two_tones(440, 1000), (440, 1000)),
            ("/tamber48.mp3", 48000, two_tones(500, 1200), (500, 1200)),
        ]
        for mount, rate, tune, (left, right) in cases:
            with self.subTest(mount=mount):
                radio = ice.source(mount, rate=rate, tune=tune, name="Tamber Radio")
                self.assertEqual(radio.url, f"http://{PEER_IP}:8000{mount}")
                probe = self.client(["ffprobe", "-v", "error", "-of", "compact",
                                     "-show_entries", "stream=codec_name,sample_rate,channels"
                                     ":format_tags=icy-name", radio.url], text=True)
                self.assertEqual(probe.returncode, 0, probe.stderr)
                self.assertIn(f"codec_name=mp3|sample_rate={rate}|channels=2", probe.stdout)
                self.assertIn("tag:icy-name=Tamber Radio", probe.stdout)
                run = self.ffmpeg(radio.url, seconds=2, output=("-f", "s16le", "-ac", "2", "-"))
                self.assertEqual(run.returncode, 0, run.stderr[-2000:])
                pcm = decoded_pcm(run)
                self.assertGreater(len(pcm), rate * 2 * 3 // 2, "about 2 s of stereo")
                body = pcm[len(pcm) // 4 * 2:]   # past the encoder's start-up
                self.assertAlmostEqual(tone_hz(body[0::2], rate), left, delta=left * 0.01)
                self.assertAlmostEqual(tone_hz(body[1::2], rate), right, delta=right * 0.01)
        self.assertEqual(sorted(ice.mounts()), ["/tamber.mp3", "/tamber48.mp3"])
        # icecast2 dropped root and listens on the peer's address only.
        ps = subprocess.run(["ps", "-o", "user=", "-p", str(ice.proc.pid)],
                            capture_output=True, text=True)
        self.assertEqual(ps.stdout.strip(), ice.user)
        self.assertNotEqual(ice.user, "root")
        listening = self.lan.peer_exec(["ss", "-Hltn"]).stdout.split("\n")
        self.assertEqual([l.split()[3] for l in listening if l.strip()], [f"{PEER_IP}:8000"])

    def test_titles_set_through_the_admin_request_reach_listeners(self):
        ice = self.lan.partner(Icecast, charsets={"/utf8.mp3": "UTF-8"})
        latin1 = ice.source("/tamber.mp3", title="Tamber - Start")
        utf8 = ice.source("/utf8.mp3", title="Tamber - Start")
        cases = [  # source, title, charset it is sent in, bytes a listener gets
            (latin1, "Café del Mar - Sonné", "ISO-8859-1", "Café del Mar - Sonné".encode("latin-1")),
            (latin1, "Crème brûlée", "UTF-8", "Crème brûlée".encode("latin-1")),
            (latin1, "Artist - Song", "UTF-8", b"Artist - Song"),
            (utf8, "Café Müller", "UTF-8", "Café Müller".encode()),
        ]
        with IcyReader(self.lan.srv_ns, latin1.url) as a, IcyReader(self.lan.srv_ns, utf8.url) as b:
            for reader in (a, b):
                self.assertEqual(reader.headers.get("icy-metaint"), "16000")
                self.assertEqual(reader.wait_title(timeout=scaled(5)), b"Tamber - Start")
            readers = {latin1: a, utf8: b}
            for source, title, charset, expected in cases:
                with self.subTest(title=title, charset=charset, mount=source.mount):
                    source.set_title(title, charset)
                    self.assertEqual(readers[source].wait_title(expected, timeout=scaled(10)),
                                     expected)

    def test_a_stalling_server_makes_the_client_time_out(self):
        cases = [  # prefix sent before the stall, audio the client decodes first
            ("silent", b"", False),
            ("while playing", StallServer.playing_prefix(2), True),
        ]
        for name, prefix, plays in cases:
            with self.subTest(name):
                stall = self.lan.partner(StallServer, prefix=prefix)
                run = self.ffmpeg(stall.url, "-rw_timeout", "1000000")
                err = run.stderr.decode(errors="replace")
                self.assertIn("Connection timed out", err)
                self.assertEqual(stall.connections, 1)
                self.assertIn(b"GET /stream HTTP/1.1", stall.requests[0])
                self.assertEqual("time=00:00:02" in err, plays, err[-1500:])

    def test_a_dropping_server_counts_reconnects(self):
        for mode, error in (("reset", "Connection reset by peer"),
                            ("close", "Stream ends prematurely")):
            with self.subTest(mode=mode):
                drop = self.lan.partner(DropServer, mode=mode, seconds=1, hold=0.1)
                run = self.ffmpeg(drop.url)
                err = run.stderr.decode(errors="replace")
                self.assertIn(error, err, "the drop is a read error, not a clean end")
                self.assertIn("time=00:00:01", err, "the audio before the drop decodes")
                self.assertEqual(drop.connections, 1)
                # A client that reconnects: one connection per second of audio.
                run = self.ffmpeg(drop.url, "-reconnect", "1", "-reconnect_streamed", "1",
                                  "-reconnect_at_eof", "1", seconds=3.5)
                self.assertEqual(run.returncode, 0, run.stderr[-1500:])
                self.assertEqual(drop.connections, 1 + 4)
                self.assertTrue(drop.wait_connections(5, timeout=0))

    def test_icy_server_interleaves_titles_with_decodable_audio(self):
        icy = self.lan.partner(IcyServer, title="Café del Mar".encode("latin-1"), metaint=8000)
        with IcyReader(self.lan.srv_ns, icy.url) as reader:
            self.assertEqual(reader.metaint, 8000)
            self.assertEqual(reader.read_block(), b"StreamTitle='Caf\xe9 del Mar';StreamUrl='';")
            self.assertEqual(reader.read_block(), b"", "an unchanged title is not repeated")
            icy.set_title(b"Next - Song")
            self.assertEqual(reader.wait_title(timeout=scaled(5)), b"Next - Song")
        run = self.ffmpeg(icy.url, "-icy", "1", "-xerror", seconds=3)
        err = run.stderr.decode(errors="replace")
        self.assertEqual(run.returncode, 0, err[-1500:])
        self.assertIn("StreamTitle     : Next - Song", err)
        self.assertIn("time=00:00:03", err)
        self.assertNotRegex(err, "(?i)header missing|invalid data|error while decoding")

    def test_teardown_stops_every_partner(self):
        ice = self.lan.partner(Icecast)
        radio = ice.source()
        stall = self.lan.partner(StallServer)
        icy = self.lan.partner(IcyServer)
        readers = [IcyReader(self.lan.srv_ns, url) for url in (radio.url, icy.url)]
        stalled = in_netns(self.lan.srv_ns, socket.socket)
        stalled.connect((PEER_IP, stall.port))
        stalled.sendall(b"GET /stream HTTP/1.0\r\n\r\n")
        self.assertTrue(stall.wait_connections(1, timeout=scaled(5)))
        pids = [ice.proc.pid, radio.proc.pid]
        self.assertEqual(netns_pids(self.lan.peer_ns), set(pids))
        self.lan.close()
        for r in readers:
            r.close()
        stalled.close()
        for pid in pids:
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)
        self.assertFalse(ice.dir.exists())
        for standin in (stall, icy):
            self.assertTrue(all(not t.is_alive() for t in standin._threads))


if __name__ == "__main__":
    unittest.main()
