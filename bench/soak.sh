#!/usr/bin/env bash
# Soak run: the server with 32 user slots (synology/arch = max) in a private
# virtual LAN against a simulated installation (tools/tamber_sim.py): 60
# room devices with 15 room services each, 8 console clients with the status
# feed on, constant churn and a little datagram loss, for a bounded time.
# Then churn stops; after a settle period the console lists and the manifest
# store are compared with the simulator, and the idle CPU is sampled with the
# registry still full. Prints: crash or not, peak RSS at 1 min and at the
# end, list and manifest agreement, "transmit ring full" in the syslog file,
# tick-time figures (TAMBER_TICK_HISTOGRAM) and idle CPU.
#
#   bench/soak.sh                        10 minutes (SOAK_SECONDS=600)
#   SOAK_SECONDS=120 bench/soak.sh       shorter
#   SOAK_MODE=tick bench/soak.sh         full registry: 63 devices sharing
#                                        1024 minus the server's own service
#                                        records (bench/tick_budget.sh)
#   SOAK_MODE=music bench/soak.sh        the same installation, and music at
#                                        once: 8 sources playing tones (local
#                                        files and icecast2 streams), 24 audio
#                                        rooms with 1 % loss, a station change
#                                        per source every 2 minutes, 24 menu
#                                        clients over TCP and 8 over the web
#                                        listener browsing and tapping. Adds:
#                                        per room the packets delivered or
#                                        recovered, underruns of the files,
#                                        station changes heard and how soon,
#                                        pacing (ppm, inter-arrival p99.9),
#                                        menu objects and spliced lines
#
# Knobs (environment): TAMBER_BUILD_DIR (build), SOAK_SECONDS (600),
# SOAK_DEVICES (60), SOAK_SERVICES (15 per device), SOAK_CONSOLES (8),
# SOAK_CHURN (events per second, 2), SOAK_DROP (0.01), SOAK_SETTLE (45),
# IDLE_SECONDS (30), SOAK_SEED, SOAK_KEEP=1 (keep the work directory),
# SOAK_TMPDIR (/tmp; where the work directory with the manifest store lives);
# for music: SOAK_ROOMS (24), SOAK_ROOM_DROP (0.01), SOAK_CHANGE_EVERY (120),
# SOAK_MENU_CLIENTS (24), SOAK_WEB_CLIENTS (8), SOAK_BROWSE_EVERY (5).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

mode=${SOAK_MODE:-soak}
build=${TAMBER_BUILD_DIR:-build}
server=$build/tamber-server
seconds=${SOAK_SECONDS:-600}
settle=${SOAK_SETTLE:-45}
idle=${IDLE_SECONDS:-30}
consoles=${SOAK_CONSOLES:-8}
churn=${SOAK_CHURN:-2}
drop=${SOAK_DROP:-0.01}
if [ "$mode" = tick ]; then
  devices=${SOAK_DEVICES:-63}
  layout=(--fill-registry)
else
  devices=${SOAK_DEVICES:-60}
  layout=(--services-per-device "${SOAK_SERVICES:-15}")
fi
seed=()
[ -n "${SOAK_SEED:-}" ] && seed=(--seed "$SOAK_SEED")
music=()
if [ "$mode" = music ]; then
  music=(--music --audio-rooms "${SOAK_ROOMS:-24}" --room-drop "${SOAK_ROOM_DROP:-0.01}"
         --room-binary "$build/tamber_room" --change-every "${SOAK_CHANGE_EVERY:-120}"
         --menu-clients "${SOAK_MENU_CLIENTS:-24}" --web-clients "${SOAK_WEB_CLIENTS:-8}"
         --browse-every "${SOAK_BROWSE_EVERY:-5}")
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "soak.sh needs root (network namespaces)" >&2
  exit 1
fi
if [ ! -x "$server" ] || { [ "$mode" = music ] && [ ! -x "$build/tamber_room" ]; }; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build"
  cmake --build "$build" -j2
fi

tag=soak$$
srv_ns=tb-$tag-srv
peer_ns=tb-$tag-peer
work=$(mktemp -d "${SOAK_TMPDIR:-/tmp}/tamber-soak-XXXXXX")
pid=
sim_pid=
cleanup() {
  trap - EXIT INT TERM
  bench_stop "$sim_pid"
  bench_stop "$pid"
  wait 2>/dev/null || true
  scripts/vlan.sh down "$tag"
  if [ -n "${SOAK_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bench_write_ini "$work" -e "s|^(arch[[:space:]]*=).*|\1 max|"
keys=$(grep -cE '^[[:space:]]*[^;#[[:space:]][^=]*=' "$work/tamber.ini")
ticks=$work/ticks.txt

scripts/vlan.sh up "$tag"
TAMBER_TICK_HISTOGRAM=$ticks ip netns exec "$srv_ns" stdbuf -oL -eL "$server" -i "$work/tamber.ini" \
  >"$work/stdout" 2>"$work/stderr" &
pid=$!
started=$(date +%s)
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || { echo "server ended during start-up:" >&2; cat "$work/stderr" >&2; exit 1; }
  [ "$(grep -c '^pass_2:' "$work/stderr" || true)" -ge "$keys" ] && break
  sleep 0.1
done
# The stored masks are adapted 10 s after start; let that pass too.
sleep 11

python3 tools/tamber_sim.py --netns "$peer_ns" --devices "$devices" "${layout[@]}" \
  --consoles "$consoles" --churn "$churn" --drop "$drop" --duration "$seconds" --ramp 10 \
  --settle "$settle" --check --manifest-dir "$work/manifest" --hold $((idle + 30)) \
  --report "$work/report.json" "${seed[@]}" "${music[@]}" >"$work/sim.log" 2>&1 &
sim_pid=$!

memory() { awk '/^VmHWM|^VmRSS/ {printf "%s %s %s  ", $1, $2, $3}' /proc/"$pid"/status 2>/dev/null; }
mem_1min=
next_mark=60
: >"$work/memory.log"
# Stop at the idle phase, noting memory once a minute meanwhile.
while kill -0 "$sim_pid" 2>/dev/null && ! grep -qs 'phase hold' "$work/sim.log"; do
  now=$(date +%s)
  if [ -z "$mem_1min" ] && [ $((now - started)) -ge 60 ]; then mem_1min=$(memory); fi
  if [ $((now - started)) -ge "$next_mark" ]; then
    echo "$((now - started)) s: $(memory)" >>"$work/memory.log"
    next_mark=$((next_mark + 60))
  fi
  if [ ! -e "$work/ticks_churn_start.txt" ] && grep -qs 'phase churn' "$work/sim.log"; then
    cp "$ticks" "$work/ticks_churn_start.txt" 2>/dev/null || true
  fi
  if [ ! -e "$work/ticks_churn_end.txt" ] && grep -qs 'phase settle' "$work/sim.log"; then
    cp "$ticks" "$work/ticks_churn_end.txt" 2>/dev/null || true
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 1
done

snapshot() { # waits for the histogram's next rewrite, then copies it
  local before
  before=$(stat -c %Y.%s "$ticks" 2>/dev/null || echo none)
  for _ in $(seq 1 150); do
    [ "$(stat -c %Y.%s "$ticks" 2>/dev/null || echo none)" != "$before" ] && break
    sleep 0.1
  done
  sleep 0.2
  cp "$ticks" "$1" 2>/dev/null || : >"$1"
}

idle_cpu=
if kill -0 "$pid" 2>/dev/null && kill -0 "$sim_pid" 2>/dev/null; then
  snapshot "$work/ticks_idle_start.txt"
  cpu() { sed 's/.*) //' /proc/"$pid"/stat | awk '{print $12 + $13}'; }
  c0=$(cpu); w0=$(date +%s.%N)
  sleep "$idle"
  c1=$(cpu); w1=$(date +%s.%N)
  idle_cpu=$(awk -v a="$c0" -v b="$c1" -v hz="$(getconf CLK_TCK)" -v w0="$w0" -v w1="$w1" \
    'BEGIN { printf "%.2f %% of one core (%.2f s CPU in %.1f s)", 100 * (b - a) / hz / (w1 - w0), (b - a) / hz, w1 - w0 }')
  snapshot "$work/ticks_idle_end.txt"
fi
mem_end=$(memory)
udp_drops=$(ip netns exec "$srv_ns" awk '/^Udp:/ { if (++n == 2) print "RcvbufErrors " $6 ", InErrors " $4 }' /proc/net/snmp)

wait "$sim_pid" || echo "simulator ended with status $?"
sim_pid=
alive=yes
kill -0 "$pid" 2>/dev/null || alive=no
status=
if [ "$alive" = yes ]; then
  kill -TERM "$pid"
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
fi
set +e
wait "$pid"
status=$?
set -e
pid=

echo "== soak ($mode): $devices devices, $seconds s churn ($churn/s, drop $drop), $consoles consoles"
[ "$mode" = music ] && echo "   music: ${music[*]:1}"
if [ "$alive" = yes ] && [ "$status" -eq 0 ]; then
  echo "crash: no (running until SIGTERM, exit status 0)"
else
  echo "crash: YES (alive before SIGTERM: $alive, exit status $status)"
  tail -20 "$work/stderr"
fi
echo "memory at 1 min: ${mem_1min:-n/a}"
echo "memory at end:   $mem_end"
echo "memory each minute:"; sed 's/^/  /' "$work/memory.log"
echo "server UDP receive drops: $udp_drops"
if grep -q 'transmit ring full' "$work/syslog/syslog.log" 2>/dev/null; then
  echo "transmit ring full: YES ($(grep -c 'transmit ring full' "$work/syslog/syslog.log") lines)"
else
  echo "transmit ring full: no"
fi
echo "idle CPU (no churn, registry full): ${idle_cpu:-n/a}"

python3 - "$work" <<'EOF'
import collections, json, subprocess, sys
from pathlib import Path
work = Path(sys.argv[1])

def histogram(path):
    stats, buckets = {}, {}
    try:
        text = path.read_text()
    except OSError:
        return None
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "bucket_us":
            buckets[int(parts[1].rstrip("+"))] = int(parts[2])
        elif len(parts) == 2:
            stats[parts[0]] = int(parts[1])
    return stats, buckets

def figures(stats, buckets, run_max=None):
    """Median and percentiles from 1-us buckets; the last bucket (3000)
    holds every tick of 3 ms and more."""
    n = sum(buckets.values())
    if not n:
        return "no ticks"
    def show(us):
        return f">={us}" if us >= 3000 else str(us)
    def q(f):
        want, seen = f * n, 0
        for us in sorted(buckets):
            seen += buckets[us]
            if seen >= want:
                return show(us)
    top = max(us for us, c in buckets.items() if c)
    longest = show(top) if top < 3000 or run_max is None else str(run_max)
    over300, over3000 = stats.get("over_300us", 0), stats.get("over_3000us", 0)
    return (f"{n} ticks, median {q(0.5)} us, p99 {q(0.99)} us, p99.9 {q(0.999)} us, max {longest} us, "
            f"over 0.3 ms {over300} ({100 * over300 / n:.3f} %: "
            f"{'within' if over300 <= n / 1000 else 'OUTSIDE'} the budget of 99.9 % under 0.3 ms), "
            f"over 3 ms {over3000}")

whole = histogram(work / "ticks.txt")
if whole:
    s, b = whole
    print(f"ticks, whole run: {figures(s, b, s.get('max_us'))}")
cpu = histogram(work / "ticks.txt.cpu")
if cpu:
    s, b = cpu
    print(f"ticks, whole run, the system thread's CPU time in the tick (no preemption): "
          f"{figures(s, b, s.get('max_us'))}")

def resolve(proc):
    """'file+0xoffset' as the function and its source file."""
    file, _, offset = proc.rpartition("+")
    try:
        lines = subprocess.run(["addr2line", "-i", "-f", "-C", "-e", file, offset], capture_output=True,
                               text=True, timeout=10).stdout.splitlines()
        return f"{lines[-2].replace('(anonymous namespace)::', '').split('(')[0]} ({Path(lines[-1].split(':')[0]).name})"
    except (OSError, IndexError, subprocess.SubprocessError):
        return proc

try:
    slow = [line.split() for line in (work / "ticks.txt.slow").read_text().splitlines()]
except OSError:
    slow = []
shares = collections.defaultdict(float)
for parts in slow:
    if len(parts) == 8 and parts[0] in ("task", "exec"):
        shares[(parts[0], parts[5])] += float(parts[3].rstrip("%"))
for kind, what in (("task", "tasks"), ("exec", "packet procedures")):
    top = sorted(((proc, share) for (k, proc), share in shares.items() if k == kind), key=lambda x: -x[1])[:4]
    if top:
        print(f"slow ticks (over 0.3 ms), {what} by share of the cycles: "
              + ", ".join(f"{resolve(proc)} {share:.1f} %" for proc, share in top))
for label, first, last in (("churn (10 s snapshots)", "ticks_churn_start.txt", "ticks_churn_end.txt"),
                           ("idle window", "ticks_idle_start.txt", "ticks_idle_end.txt")):
    a, z = histogram(work / first), histogram(work / last)
    if not (a and z):
        continue
    diff = {us: z[1].get(us, 0) - a[1].get(us, 0) for us in z[1]}
    counters = {k: z[0].get(k, 0) - a[0].get(k, 0) for k in ("over_300us", "over_3000us")}
    window_max = z[0].get("max_us") if z[0].get("max_us", 0) > a[0].get("max_us", 0) else None
    print(f"ticks, {label}: {figures(counters, {k: v for k, v in diff.items() if v > 0}, window_max)}")

try:
    r = json.loads((work / "report.json").read_text())
except (OSError, ValueError) as e:
    print(f"simulator report missing: {e}")
    sys.exit(0)
m = r.get("manifests", {})
print(f"simulator: {r['devices']} devices, {r['services']} services; announced {r['devices_announced']} devices, "
      f"{r['services_announced']} services; datagrams sent {r['datagrams_sent']}, received "
      f"{r['datagrams_received']}, dropped on purpose {r['dropped_out']} out / {r['dropped_in']} in")
print(f"churn events: {r['churn']}")
c = r["consoles"]
print(f"consoles: {c['clients']} clients, {c['open']} open at the end, {c['lines']} lines / {c['bytes']} bytes read, "
      f"{c['disconnects']} disconnects")
lists = r.get("lists", {})
for kind in ("devices", "services"):
    l = lists.get(kind, {})
    print(f"console list {kind}: {'AGREE' if l.get('ok') else 'DISAGREE'} (expected {l.get('expected')}, "
          f"listed {l.get('listed')}, missing {l.get('missing_count')}, mismatched {l.get('mismatch_count')}, "
          f"unexpected {len(l.get('unexpected', []))})")
    for key in ("missing", "mismatch", "unexpected"):
        if l.get(key):
            print(f"  {key}: {l[key][:5]}")
ms = r.get("store", {})
if "rooms" in ms:
    print(f"manifests: {ms['rooms']} rooms, {ms['on_disk']} on disk as last published, "
          f"{ms['listed_with_stamp']} listed with their stamp; commits to users: "
          f"{len(ms['commits'])} users, {ms['commits_ok']} on disk and published -> {'OK' if ms['ok'] else 'NOT OK'}"
          f"{' (after ' + str(ms['waited_s']) + ' s more)' if ms.get('waited_s') else ''}")
    for key in ("missing", "stale", "unlisted"):
        if ms.get(key):
            print(f"  {key}: {ms[key][:5]}")
print(f"manifest traffic: {r['manifests']}")
print(f"server syslog (top): {r['server_syslog']['top'][:12]}")
mu = r.get("music")
if mu:
    rooms = [x for x in mu["rooms"] if "error" not in x]
    print(f"music: {mu['sources']} sources, {len(mu['rooms'])} rooms ({len(mu['room_errors'])} without a report"
          f"{': ' + str(mu['room_errors'][:2]) if mu['room_errors'] else ''})")
    if rooms:
        worst = min(rooms, key=lambda x: x["delivered"])
        print(f"  delivered or recovered: min {100 * mu['delivered_min']:.4f} % (room {worst['room']}: "
              f"{worst['unrecovered']} of {worst['positions']} unrecovered, {worst['dropped_stream']} dropped, "
              f"{worst['recovered']} recovered) -> {'OK' if mu['delivered_min'] >= 0.999 else 'BELOW 99.9 %'}")
        print(f"  per room: " + ", ".join(f"{100 * x['delivered']:.3f}" for x in rooms))
    print(f"  station changes: {mu['station_changes']} sent; heard at the rooms {mu['changes_heard']} of "
          f"{mu['changes_expected']}, unheard {mu['changes_unheard']}, within 1 s {mu['changes_within_1s']}; "
          f"latency max {mu['change_latency_max']} s "
          f"(tone windows of 0.1 s) -> {'OK' if mu['changes_unheard'] == 0 and (mu['change_latency_max'] or 0) <= 1.0 else 'NOT OK'}")
    for kind, spread in mu["change_latency_by_kind"].items():
        if spread:
            print(f"    to a {kind} station: median {spread[0]:.3f} s, max {spread[1]:.3f} s")
    for key, spread in mu.get("change_latency_by_rate", {}).items():
        if spread:
            print(f"    {key.replace('_', ' ')}: median {spread[0]:.3f} s, max {spread[1]:.3f} s")
    if mu.get("change_queue_lag"):
        lag = mu["change_queue_lag"]
        print(f"    (the simulated panel held the actions median {lag[0]:.3f} s, max {lag[1]:.3f} s "
              f"before they left; not counted)")
    print(f"  underruns on local files: {mu['file_underruns']} ({mu['file_underrun_packets']} silent packets); "
          f"silent packets on streams: {mu['radio_silent_packets']}; windows of another source: "
          f"{mu['foreign_windows']}, of the other station after a change: {mu['stray_windows']}")
    for x in rooms:
        for e in x["events"]:
            print(f"    room {x['room']} (source {x['source']}): {e}")
    if rooms:
        ppm = [x["rate_error_ppm"] for x in rooms if x.get("rate_error_ppm") is not None]
        p999 = sorted(x["jitter_us"]["p99_9"] for x in rooms if x.get("jitter_us"))
        p99 = sorted(x["jitter_us"]["p99"] for x in rooms if x.get("jitter_us"))
        if ppm and p999:
            print(f"  pacing at the rooms: rate error {min(ppm):+.1f} .. {max(ppm):+.1f} ppm; inter-arrival "
                  f"deviation p99 median {p99[len(p99) // 2]} us, p99.9 median {p999[len(p999) // 2]} us, "
                  f"max {p999[-1]} us")
    m = mu["menus"]
    print(f"  menu clients: {m['clients']} connected ({len(m['connect_errors'])} failed), {m['browse_steps']} "
          f"browse steps, {m['objects']} objects ({m['bytes']} bytes; fewest at one client "
          f"{m['objects_per_client_min']}), lines not one JSON object: {m['bad_lines']}, "
          f"closed by the server: {m['closed']}")
    for c in m["closed_clients"]:
        print(f"    closed: {c}")
    for e in m["examples"] + m["connect_errors"]:
        print(f"    {e}")
EOF
