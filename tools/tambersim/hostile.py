"""Hostile traffic: random and mutated packets of every opcode from a
handful of fake devices (announced again and again so that the mutated
packets about them reach past the server's lookups), reactive answers with
broken texts and documents when the server asks those devices (menu answers
that are not one JSON object per line among them), audio requests and
packets on the audio port, garbage console lines over TCP and UDP, and
hostile menu and WebSocket clients (hostile_clients). Sent at a fixed rate
while the scenario runs.
"""

from __future__ import annotations

import collections
import socket
import struct
import time
from typing import TYPE_CHECKING, Any, Optional

from tamberlan import (AUDIO_PORT, BROADCAST_ID, CHUNK, CONSOLE_PORT, LAN_GROUP, OP_ACTION,
                       OP_AUDIO_INSERT, OP_AUDIO_REQUEST, OP_AUDIO_STREAM, OP_BOOT_REQUEST,
                       OP_MENU_ANSWER, OP_MENU_REQUEST,
                       OP_DEVICE_ANSWER, OP_DEVICE_REQUEST, OP_MANIFEST_ANSWER, OP_MANIFEST_COMMIT,
                       OP_MANIFEST_REQUEST, OP_MANIFEST_UPDATE, OP_SERVICE_ANSWER, OP_SERVICE_JOIN,
                       OP_SERVICE_LEAVE, OP_SERVICE_REQUEST, OP_STATUS_ANSWER, OP_STATUS_REQUEST,
                       OP_SYSLOG, UNKNOWN_ID, Packet, TbId, TimeRecord, action, boot_request,
                       device_answer, manifest_answer, manifest_commit, manifest_request,
                       opcode_name, service_answer, service_join, service_leave, service_request,
                       audio_request, audio_stream, menu_answer, menu_request, status_answer)

from .core import TICK
from .hostile_clients import HostileClients
from .model import Device, Room

if TYPE_CHECKING:
    from .sim import Sim

HOSTILE_TEXTS = [b"", b"%s%s%s%s%n%n%x%x", b"%99999999s", b"A" * 1100, b"\xff\xfe\xfd",
                 b"mid\0dle", b"a:b\\:c;d\\", b"#FFFFFFFFFFFFFF:room:off", b"$nosuch:x",
                 b"@zone.99:room:off", b"@zone.-1:x", b"@zone.999999999999:x", b"@user.?:x",
                 b"\\" * 600, b";" * 300, b":" * 700, b"$" * 40, b"user:select:@server.?;stream:radio",
                 b"name:set:" + b"N" * 200, b"\x1b[2J\r\n", b"{" * 500]
# Menu answer texts: one JSON object per line is right, the rest is not.
MENU_TEXTS = [b'{"window":"2","opcode":"prepare"}\n', b'{"window":"6","opcode":"publish","popup":"2"}\n',
              b'{"a":1}\n{"b":2}\n', b'{"a":1}{"b":2}\n', b'{"a":"\xc3\x28"}\n', b'{"a":"b\n',
              b'[1,2,3]\n', b'"text"\n', b'not json\n', b'{"a":1}}\n', b'{"a":1}\r{"b":2}\n',
              b'{"popup":"2"', b'{' * 600, b'{"a":"\x01"}\n', b'{"window":"2"}', b"\n\n\n",
              b'{"nested":' * 100 + b'1' + b'}' * 100 + b'\n']
AUDIO_REPLY_IPS = ["10.213.0.2", "10.213.0.1", "0.0.0.0", "255.255.255.255", "127.0.0.1",
                   "236.240.0.1", "236.13.8.66"]
EDGE_U32 = [0, 1, 35, 36, 119, 120, 121, 255, 256, 257, 1023, 1024, 1025, 1315, 1316, 1317,
            65535, 65536, 65537, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF]


class Hostile:
    def __init__(self, sim: "Sim") -> None:
        self.sim = sim
        self.rng = sim.rng
        self.devices = [Device(1000 + i, bytes([0x02, 0x66]) + self.rng.randbytes(4), f"hostile {i}",
                               bytes([1, 0, 0, 0])) for i in range(6)]
        for d in self.devices:
            d.nonce = self.rng.randrange(1, 1 << 32)
            for j in range(self.rng.randrange(1, 20)):
                klass = self.rng.choice([1, 1, 1, 2, 3, 7, 8, 9, 4, 14])
                d.add_room(Room(d.id.service(klass, j), "EVIL", f"evil {j}", f"evil{j}",
                                "1111111111", "1", f"room.{j + 1}", "1"))
        self.sent = collections.Counter()
        self.last: Optional[bytes] = None
        self.rate = 0.0
        self.credit = 0.0
        self.boot_due = 0.0
        self.active = False
        self.handlers_added = False
        self.console: Optional[socket.socket] = None
        self.clients: Optional[HostileClients] = None

    def some_id(self) -> TbId:
        r = self.rng.random()
        sim = self.sim
        if r < 0.12:
            return BROADCAST_ID
        if r < 0.2:
            return UNKNOWN_ID
        if r < 0.3 and sim.server.id:
            return sim.server.id
        if r < 0.45 and sim.server.services:
            return TbId(self.rng.choice(list(sim.server.services)))
        if r < 0.6:
            d = self.rng.choice(self.devices)
            return self.rng.choice(d.rooms).id if d.rooms else d.id
        if r < 0.7 and sim.installation.devices:
            d = self.rng.choice(sim.installation.devices)
            return self.rng.choice(d.rooms).id if d.rooms else d.id
        if r < 0.8:
            return TbId(bytes([self.rng.randrange(256)]) + b"\xff" * 6 + bytes([self.rng.randrange(256)]))
        return TbId(self.rng.randbytes(8))

    def text(self) -> bytes:
        if self.rng.random() < 0.3:
            return self.rng.randbytes(self.rng.randrange(0, 1300))
        return self.rng.choice(HOSTILE_TEXTS)

    def u32(self) -> int:
        return self.rng.choice(EDGE_U32) if self.rng.random() < 0.7 else self.rng.randrange(1 << 32)

    def template(self, opcode: int) -> Packet:
        rng, i = self.rng, self.some_id
        if opcode == OP_BOOT_REQUEST:
            return boot_request(self.u32(), self.u32() & 0xFFFF, rng.randrange(65536), dest=i())
        if opcode == OP_DEVICE_ANSWER:
            ids = [i() for _ in range(rng.choice([0, 1, 5, 16, 120, 121, 150]))]
            count = None if rng.random() < 0.5 else self.u32()
            return device_answer(i(), ip=rng.choice(["10.213.0.2", "0.0.0.0", "236.13.8.66",
                                                     "255.255.255.255", "127.0.0.1"]),
                                 name=self.text()[:40].decode("latin-1"), url=self.text()[:300].decode("latin-1"),
                                 locale=self.text()[:10].decode("latin-1"), services=ids, count=count,
                                 time_record=TimeRecord(*[rng.randrange(256) for _ in range(6)],
                                                        rng.randrange(65536), rng.randrange(65536),
                                                        rng.randrange(256), rng.randrange(256)))
        if opcode == OP_SERVICE_JOIN:
            return service_join(i(), i(), dest=i())
        if opcode == OP_SERVICE_LEAVE:
            return service_leave(i(), dest=i())
        if opcode == OP_SERVICE_REQUEST:
            return service_request(i())
        if opcode == OP_SERVICE_ANSWER:
            texts = {n: self.text().decode("latin-1") for n in ("type", "name", "info", "mask", "zone",
                                                                "alias", "magic", "flag", "cover", "stream")
                     if rng.random() < 0.5}
            unterminated = tuple(n for n in texts if rng.random() < 0.3)
            return service_answer(i(), joined=i(), stamp=self.u32(), dest=i(), unterminated=unterminated, **texts)
        if opcode == OP_ACTION:
            return action(i(), self.text(), sender=i(), room=i(), user=i(), dest=i(),
                          terminate=rng.random() < 0.7)
        if opcode == OP_STATUS_ANSWER:
            return status_answer(i(), self.text(), kind=self.u32(), volume=rng.randrange(65536),
                                 volume_flag=rng.randrange(65536), dest=i(), terminate=rng.random() < 0.7)
        if opcode in (OP_MANIFEST_COMMIT, OP_MANIFEST_UPDATE):
            p = manifest_commit(i(), self.u32())
            p.opcode, p.dest = opcode, i()
            return p
        if opcode == OP_MANIFEST_REQUEST:
            return manifest_request(i(), i(), rng.choice([0, 1, 2, 0xFFFFFFFF]), self.u32(), self.u32())
        if opcode == OP_MANIFEST_ANSWER:
            return manifest_answer(i(), i(), rng.choice([0, 1, 2, 0xFFFFFFFF]), self.u32(), self.u32(),
                                   self.text()[:1024], self.u32(), chunk=self.u32())
        if opcode == OP_SYSLOG:
            return Packet(OP_SYSLOG, i(), self.text() + (b"\0" if rng.random() < 0.6 else b""))
        if opcode in (OP_DEVICE_REQUEST, OP_STATUS_REQUEST):
            return Packet(opcode, i())
        if opcode == OP_MENU_REQUEST:
            return menu_request(i(), i(), rng.choice([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFFFF]),
                                rng.choice([0, 1, 2, 3, 4, 5, 0xFFFF]), rng.randrange(65536))
        if opcode == OP_MENU_ANSWER:
            return menu_answer(i(), rng.choice([2, 3, 4, 5, 6, 7, 8, 0xFFFF]), self.menu_text(), dest=i(),
                               terminate=rng.random() < 0.7)
        if opcode == OP_AUDIO_REQUEST:
            slots = [rng.randrange(65536) for _ in range(rng.choice([0, 1, 5, 64, 255, 600]))]
            return audio_request(self.audio_target(), rng.choice(AUDIO_REPLY_IPS), slots,
                                 count=None if rng.random() < 0.6 else rng.choice([0, 1, 255, 256, 0xFFFF]),
                                 cut=rng.choice([0, 0, 1, 3]))
        if opcode in (OP_AUDIO_STREAM, OP_AUDIO_INSERT):
            return audio_stream(i(), rng.randrange(256), rng.randbytes(rng.choice([0, 4, 1200])),
                                rate=rng.choice([0, 44100, 48000, 1, 0xFFFF]), insert=opcode == OP_AUDIO_INSERT)
        # Opcodes without a codec here (boot command and answer, audio,
        # menus, unused numbers): random payloads of typical sizes.
        size = rng.choice([0, 2, 12, 14, 36, 1036, 1212, rng.randrange(0, 1281)])
        return Packet(opcode, i(), rng.randbytes(size))

    def menu_text(self) -> bytes:
        if self.rng.random() < 0.2:
            return self.rng.randbytes(self.rng.randrange(0, 1100))
        return self.rng.choice(MENU_TEXTS)

    def audio_target(self) -> TbId:
        """A source service of the server most of the time: its
        transmitter is the one that parses audio requests."""
        sources = [TbId(s) for s in self.sim.server.services if TbId(s).klass == 3]
        if sources and self.rng.random() < 0.7:
            return self.rng.choice(sources)
        return self.some_id()

    def make(self) -> tuple[bytes, str, int]:
        rng = self.rng
        r = rng.random()
        opcode = rng.randrange(0, 25) if r < 0.95 else rng.randrange(65536)
        p = self.template(opcode)
        src_device = rng.choice(self.devices)
        p.src = src_device.id if rng.random() < 0.7 else self.some_id()
        p.nonce = src_device.nonce if rng.random() < 0.8 else self.u32()
        p.seq = rng.choice([0, src_device.next_seq(), src_device.seq, self.u32()])
        data = bytearray(p.encode())
        # Mutations: some packets stay well-formed to reach deeper code.
        for _ in range(rng.choice([0, 0, 1, 1, 2, 3])):
            m = rng.randrange(8)
            if m == 0 and len(data) > 0:                       # cut anywhere, also inside the header
                del data[rng.randrange(len(data)):]
            elif m == 1:                                        # grow, at times beyond a datagram
                data += rng.randbytes(rng.choice([1, 8, 100, 1400, 2000]))
            elif m == 2 and len(data) >= 34:                    # lying length field
                struct.pack_into(">H", data, 32, rng.choice([0, 1, 35, 36, 37, len(data) - 1, len(data) + 1,
                                                             1316, 1317, 0xFFFF, rng.randrange(65536)]))
            elif m == 3 and data:                               # flip bytes
                for _ in range(rng.randrange(1, 8)):
                    data[rng.randrange(len(data))] = rng.randrange(256)
            elif m == 4 and len(data) > 40:                     # a u32 somewhere in the payload
                off = rng.randrange(36, len(data) - 3)
                struct.pack_into(">I", data, off, self.u32())
            elif m == 5 and len(data) > 44:                     # an id somewhere in the payload
                off = rng.randrange(36, len(data) - 7)
                data[off:off + 8] = self.some_id().raw
            elif m == 6 and len(data) >= 8:                     # wrong magic
                data[rng.randrange(8)] ^= 1 << rng.randrange(8)
            elif m == 7 and self.last:                          # replay of the previous datagram
                data = bytearray(self.last)
        self.last = bytes(data)
        self.sent[opcode_name(opcode) if opcode < 25 else "other opcode"] += 1
        dest_ip = LAN_GROUP if rng.random() < 0.6 else self.sim.core.server_ip
        return bytes(data[:65000]), dest_ip, opcode

    def answer_menu_request(self, d: Device, p: Packet) -> bytes:
        """Answer to a menu request for a hostile service's menu: texts that
        are one JSON object per line at times, anything else otherwise."""
        window = getattr(p.body, "window", 2) if self.rng.random() < 0.8 else self.rng.randrange(65536)
        a = menu_answer(p.dest, window, self.menu_text(), dest=p.src.device if self.rng.random() < 0.5 else BROADCAST_ID,
                        terminate=self.rng.random() < 0.8)
        self.sent["menu answer (reactive)"] += 1
        return self.sim.core.encode(d, a, robust=True)

    def boot(self) -> list[tuple[bytes, str]]:
        """Well-formed announcements of the hostile devices and services,
        so that mutated traffic about them reaches past the lookups."""
        out = []
        for d in self.devices:
            p = device_answer(BROADCAST_ID, ip=self.sim.core.ip, name=d.name, services=[r.id for r in d.rooms])
            out.append((self.sim.core.encode(d, p, robust=True), LAN_GROUP))
            for r in d.rooms:
                a = service_answer(r.id, stamp=self.rng.randrange(1, 1 << 32), type=r.type, name=r.name,
                                   alias=r.alias, magic=r.magic)
                out.append((self.sim.core.encode(d, a, robust=True), LAN_GROUP))
        return out

    def answer_service_request(self, d: Device, service: TbId, src: TbId) -> bytes:
        """Answer to a service request for a hostile service: texts of every
        kind, at times without their NUL, and a stamp that starts fetches."""
        p = self.template(OP_SERVICE_ANSWER)
        p.dest = src if self.rng.random() < 0.5 else BROADCAST_ID
        p.payload = service.raw + p.payload[8:16] + struct.pack(">I", self.rng.randrange(1, 1 << 32)) + p.payload[20:]
        self.sent["service answer (reactive)"] += 1
        return self.sim.core.encode(d, p, robust=True)

    def answer_request(self, d: Device, req: Any, src: TbId) -> bytes:
        """Answer to a manifest request for a hostile service: mutated or
        well-formed, with documents that are not JSON at times."""
        rng = self.rng
        doc = rng.choice([b'{"service":{"name":"evil"}}\0', b"not json at all\0",
                          b"{" * 3000 + b"\0", rng.randbytes(rng.randrange(1, 3000)) + b"\0",
                          b'{"service":"x"}\0'])
        token = req.token if rng.random() < 0.6 else self.u32()
        total = len(doc) if rng.random() < 0.7 else self.u32()
        chunk = doc[token:token + CHUNK] if token < len(doc) else b"x"
        p = manifest_answer(src, req.service, req.key, req.stamp if rng.random() < 0.8 else self.u32(),
                            token, chunk, total, chunk=None if rng.random() < 0.8 else self.u32())
        self.sent["manifest answer (reactive)"] += 1
        return self.sim.core.encode(d, p, robust=True)

    def console_line(self) -> bytes:
        rng = self.rng
        kind = rng.randrange(6)
        if kind == 0:
            return rng.randbytes(rng.randrange(1, 200)) + b"\r"
        if kind == 1:
            return b"X" * rng.choice([1023, 1024, 1025, 1500, 5000]) + b"\r"
        if kind == 2:
            return rng.choice([b"1", b"2", b"?", b"9", b"help:ego", b"status:off", b"", b"\n\n"]) + b"\r"
        if kind == 3:
            return rng.choice(HOSTILE_TEXTS) + b"\r"
        if kind == 4:
            return b"\r" * rng.randrange(1, 50)
        return b"%s%n" * rng.randrange(1, 300) + b"\r\n"

    # ---- the run: started by the scenario, stepped every tick

    def start(self, rate: float) -> None:
        self.rate = rate
        self.active = True
        core = self.sim.core
        core.own_macs.update(d.mac for d in self.devices)
        core.tickers.append(self.step)
        if not self.handlers_added:
            self.handlers_added = True
            core.on(OP_MANIFEST_REQUEST, self.on_request, first=True)
            core.on(OP_SERVICE_REQUEST, self.on_request, first=True)
            core.on(OP_MENU_REQUEST, self.on_request, first=True)
        if self.sim.args.hostile_clients > 0 and self.clients is None:
            self.clients = HostileClients(self.sim, menu_limit=self.sim.args.hostile_clients,
                                          web_limit=self.sim.args.hostile_clients,
                                          lines_per_second=self.sim.args.hostile_lines)

    def stop(self) -> None:
        core = self.sim.core
        self.active = False
        core.own_macs.difference_update(d.mac for d in self.devices)
        if self.step in core.tickers:
            core.tickers.remove(self.step)
        self.close_console()
        if self.clients is not None:
            self.clients.close_all()

    def on_request(self, p: Packet) -> bool:
        """Requests for the hostile devices' services are answered here."""
        if not self.active:
            return False
        h = next((h for h in self.devices if h.mac == p.dest.mac), None)
        if h is None:
            return False
        if p.opcode == OP_MANIFEST_REQUEST:
            data = self.answer_request(h, p.body, p.src.device)
        elif p.opcode == OP_MENU_REQUEST:
            data = self.answer_menu_request(h, p)
        else:
            data = self.answer_service_request(h, p.dest, p.src.device)
        self.sim.core.transmit_to(data, self.sim.core.dest_ip(p.src))
        return True

    def step(self) -> None:
        core = self.sim.core
        self.credit += self.rate * TICK
        while self.credit >= 1:
            self.credit -= 1
            data, dest_ip, opcode = self.make()
            if opcode in (OP_AUDIO_REQUEST, OP_AUDIO_STREAM, OP_AUDIO_INSERT) and self.rng.random() < 0.8:
                # The audio family belongs on the audio port of the server.
                core.transmit_to_port(data, AUDIO_PORT)
                core.stats["hostile_audio_port"] += 1
            else:
                core.transmit_to(data, dest_ip)
            core.stats["hostile_sent"] += 1
        if self.rng.random() < 0.02:
            self.console_step()
        if self.clients is not None:
            self.clients.step(TICK)
        now = time.monotonic()
        if now >= self.boot_due:
            # Announced again and again, the hostile devices never age out.
            self.boot_due = now + 8.0
            for data, dest_ip in self.boot():
                core.transmit_to(data, dest_ip)

    def console_step(self) -> None:
        core = self.sim.core
        line = self.console_line()
        if self.rng.random() < 0.3:
            port = self.rng.choice([11244, 11245])
            core.transmit_to_port(line, port)
            core.stats["hostile_console_udp"] += 1
            return
        if self.console is None:
            try:
                s = socket.create_connection((core.server_ip, CONSOLE_PORT), timeout=1)
                s.setblocking(False)
                self.console = s
                core.watch(s, self.read_console)
            except OSError:
                return
        try:
            self.console.send(line)
            core.stats["hostile_console_lines"] += 1
        except OSError:
            self.close_console()

    def read_console(self) -> None:
        assert self.console is not None
        try:
            data = self.console.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.close_console()
        elif data.startswith(b"keep_alive") or b"\nkeep_alive" in data:
            try:
                self.console.send(b"\n")
            except OSError:
                self.close_console()

    def close_console(self) -> None:
        if self.console is not None:
            self.sim.core.unwatch(self.console)
            try:
                self.console.close()
            except OSError:
                pass
            self.console = None
            self.sim.core.stats["hostile_console_reconnects"] += 1
