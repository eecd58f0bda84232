"""The Tamber LAN protocol in Python: identifiers, the packet header and
opcodes, and one module per message family, each message a record with
encode() and a strict decode() registered for its opcode.

    from tamberlan import *
    packet = device_request(BROADCAST_ID)          # a Packet
    answer = decode(datagram).body                 # e.g. a DeviceAnswer

Written from the protocol's rules (docs/protocol.md), never from the
server's code, so that the end-to-end tests and the tools built on it do
not mirror the server's faults. Stdlib only (Python 3.11).

Modules: ids, packet (header, opcodes, registry), devices (12, 13),
services (8-11), actions (14-16), manifests (19-22), boot (1-3),
syslogs (23), menus (17, 18 and the menu objects), audio (5-7, port 11248), vlan (the virtual LAN's layout and
namespaces). Imported on
its own: radio (internet-radio partners on the virtual LAN: icecast2 fed by
ffmpeg, and stand-ins for stalled and dropped streams).
"""

from .ids import *  # noqa: F401,F403
from .packet import *  # noqa: F401,F403
from .devices import *  # noqa: F401,F403
from .services import *  # noqa: F401,F403
from .actions import *  # noqa: F401,F403
from .manifests import *  # noqa: F401,F403
from .boot import *  # noqa: F401,F403
from .syslogs import *  # noqa: F401,F403
from .audio import *  # noqa: F401,F403
from .menus import *  # noqa: F401,F403
from .vlan import *  # noqa: F401,F403
from . import (actions, audio, boot, devices, ids, manifests, menus, packet, services,  # noqa: F401
               syslogs, vlan)

__all__ = (ids.__all__ + packet.__all__ + devices.__all__ + services.__all__ + actions.__all__
           + manifests.__all__ + boot.__all__ + syslogs.__all__ + audio.__all__ + menus.__all__
           + vlan.__all__)
