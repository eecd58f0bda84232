#!/usr/bin/env bash
# Builds the server and runs it in a private virtual LAN (two network
# namespaces joined by a veth pair), with the default configuration from
# etc/tamber.ini and its state under build/demo-state/. A radio plays on the
# peer side: icecast2 fed by the ffmpeg tool with a generated tune
# (http://10.213.0.2:8000/tamber.mp3 and /tamber48.mp3), and the first
# source's radio list holds it as its first stations (written into a new
# state only; delete "station_list" from that source's manifest file to get
# the built-in stations instead). Ctrl-C stops the server and the radio and
# removes the virtual LAN.
#
#   scripts/run-demo.sh            (as root, or with sudo available)
#   TAMBER_DEMO_TAG=demo2 scripts/run-demo.sh   a second demo side by side
#   TAMBER_BUILD_DIR=build-x, TAMBER_DEMO_STATE=dir   other build / state
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "run-demo.sh needs root (network namespaces): run it as root" >&2
    exit 1
  fi
  exec sudo -E "$0" "$@"
fi
# The commands printed below carry sudo only for a user who came through it.
as_root=""
[ -n "${SUDO_USER:-}" ] && as_root="sudo "

tag=${TAMBER_DEMO_TAG:-demo}
build=${TAMBER_BUILD_DIR:-build}
state=${TAMBER_DEMO_STATE:-$repo/$build/demo-state}
srv_ns=tb-$tag-srv
peer_ns=tb-$tag-peer

bash scripts/install-deps.sh
cmake -S . -B "$build"
cmake --build "$build" -j2

if ip netns list | awk '{print $1}' | grep -qx -- "$srv_ns"; then
  echo "A virtual LAN '$tag' exists already (another demo running?)." >&2
  echo "Stop that demo, or remove it with: scripts/vlan.sh down $tag" >&2
  exit 1
fi

mkdir -p "$state/manifest" "$state/syslog"
ini=$state/tamber.ini
sed -E -e "s|^(manifest[[:space:]]*=).*|\1 $state/manifest|" \
       -e "s|^(syslog[[:space:]]*=).*|\1 $state/syslog|" \
       -e "s|^(load[[:space:]]*=).*|\1 $state/firmware.bin|" \
       etc/tamber.ini >"$ini"

# The first source service (its id follows from the server's fixed MAC)
# gets the demo radio as its stations when the state is new.
source_id=S025442D500010
radio_url=http://10.213.0.2:8000/tamber.mp3
source_manifest=$state/manifest/$source_id.kst
if [ ! -e "$source_manifest" ]; then
  cat >"$source_manifest" <<EOF
{"setup":{"radio":{"station_size":"256","station_list":[
{"name":"Tamber Radio","url":"$radio_url","cover":""},
{"name":"Tamber Radio 48k","url":"http://10.213.0.2:8000/tamber48.mp3","cover":""}]}}}
EOF
fi

stop_pid() { # SIGTERM, up to five seconds, then SIGKILL
  local p=$1
  [ -n "$p" ] && kill -0 "$p" 2>/dev/null || return 0
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$p" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null || true
}

server_pid=
radio_pid=
cleanup() {
  trap - EXIT INT TERM
  stop_pid "$server_pid"
  stop_pid "$radio_pid"
  wait 2>/dev/null || true
  scripts/vlan.sh down "$tag"
  echo "demo stopped; state kept in $state"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

scripts/vlan.sh up "$tag"

# The radio: icecast2 and its ffmpeg sources in the peer namespace, stopped
# by its pid (it stops icecast2 and ffmpeg itself).
radio_log=$state/radio.txt
PYTHONPATH=$repo/tools python3 -m tamberlan.radio "$peer_ns" --title "Tamber - Demo Tune" \
  >"$radio_log" 2>&1 &
radio_pid=$!
for _ in $(seq 1 200); do
  grep -q '48000 Hz' "$radio_log" 2>/dev/null && break
  kill -0 "$radio_pid" 2>/dev/null || { cat "$radio_log" >&2; exit 1; }
  sleep 0.1
done

# The console executes a line at CR; this client ends typed lines with it.
console="${as_root}$repo/tools/tamber_console.py --netns $peer_ns"

cat <<EOF
================================================================
 Tamber server demo in the virtual LAN '$tag'
   server:  namespace $srv_ns, 10.213.0.1 on tbveth0
   peers:   namespace $peer_ns, 10.213.0.2 on tbveth0
   config:  $ini
   state:   $state/manifest (manifests), $state/syslog/syslog.log
 Text console (TCP 11244), from another terminal:
   $console
 Radio:   $radio_url (and /tamber48.mp3), stations 1 and 2 of My Music 01;
          play station 1:  printf '#$source_id:stream:radio;play:1\n' | $console
 Hear it (a room simulator, 20 s into a WAV):
   ${as_root}ip netns exec $peer_ns $repo/$build/tamber_room --server 10.213.0.1 \\
       --service-id $source_id --group 236.240.0.1 --swap --duration 20 --wav /tmp/room.wav
 A shell on the LAN:  ${as_root}ip netns exec $peer_ns bash
 Ctrl-C stops the server and removes the virtual LAN.
================================================================
EOF

ip netns exec "$srv_ns" "$build/tamber-server" -i "$ini" &
server_pid=$!
set +e
wait "$server_pid"
status=$?
set -e
server_pid=
echo "tamber-server ended with status $status"
exit "$status"
