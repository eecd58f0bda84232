"""The private virtual LAN of scripts/vlan.sh and network namespaces.

Two namespaces, tb-TAG-srv and tb-TAG-peer, joined by a veth pair named
tbveth0 on both sides: the server end at 10.213.0.1/24, the peer end at
10.213.0.2/24 (more peer addresses can be added), with fixed MACs so that
the server's device id is known in advance. Tools that send to the LAN run
inside such a namespace, never in the machine's own.
"""

from __future__ import annotations

import ctypes
import ipaddress
import os
import socket
import threading
from typing import Any, Callable

__all__ = ["IFNAME", "SERVER_IP", "PEER_IP", "NETMASK", "SERVER_MAC", "PEER_MAC", "VLAN_NET",
           "enter_netns", "in_netns", "in_private_netns"]

IFNAME = "tbveth0"
SERVER_IP = "10.213.0.1"
PEER_IP = "10.213.0.2"
NETMASK = "255.255.255.0"
SERVER_MAC = bytes.fromhex("025442d50001")
PEER_MAC = bytes.fromhex("025442d50002")
# Every address a tool may take or send to on the virtual LAN.
VLAN_NET = ipaddress.ip_network("10.213.0.0/16")

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_netns_lock = threading.Lock()


def _setns(fd: int, what: str) -> None:
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns {what}: {os.strerror(err)}")


def enter_netns(name: str) -> None:
    """Moves the calling thread (the whole program, when it has only one)
    into the named namespace (/run/netns/NAME, as `ip netns add` makes)."""
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        _setns(fd, name)
    finally:
        os.close(fd)


def in_netns(name: str, fn: Callable[[], Any]) -> Any:
    """Runs fn() with the calling thread in the named namespace and comes
    back; sockets created meanwhile stay in that namespace."""
    with _netns_lock:
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            enter_netns(name)
            try:
                return fn()
            finally:
                _setns(home, "back")
        finally:
            os.close(home)


def in_private_netns() -> bool:
    """True only in a namespace of the virtual LAN: no interface but the
    loopback and the veth ends that scripts/vlan.sh names tbveth*."""
    names = [name for _, name in socket.if_nameindex()]
    return bool(names) and all(n == "lo" or n.startswith("tbveth") for n in names)
