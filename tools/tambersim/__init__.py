"""A simulated Tamber installation on the virtual LAN, in parts:

    core       sockets, transmit queues, timers, the event loop, dispatch
    model      devices, rooms and their manifests, transfers (records)
    devices    the devices at work: boot, announce, answer the LAN
    manifests  manifest transfers, both sides, and commits to users
    server     what is known of the server; the panel's part
    consoles   console clients (status feed, lists)
    churn      random events during the main phase
    hostile    random and mutated traffic
    checks     lists and store against the installation; the report
    sim        the parts wired together and the run's phases

New behaviour (audio, menus) is a further part that registers its opcodes
with Core.on() and its timers or per-tick hooks. tools/tamber_sim.py is the
command line.
"""

from .sim import Sim  # noqa: F401
