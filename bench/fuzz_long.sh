#!/usr/bin/env bash
# Every fuzz target for a long while: builds the targets with clang-14 as CI
# does (build-fuzz/), runs each on a copy of its seeds for N minutes and
# prints the inputs tried per target. A target that finds a fault prints
# the end of its log and the run fails; the crashing input stays in
# build-fuzz/.
#
#   bench/fuzz_long.sh              10 minutes per target
#   bench/fuzz_long.sh 1            1 minute per target
#   FUZZ_TARGETS="menu_forward_fuzz json_fuzz" bench/fuzz_long.sh 5
#
# Knobs (environment): FUZZ_BUILD_DIR (build-fuzz), FUZZ_TARGETS (every
# target), JOBS (build jobs, 2).
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-10}
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${JOBS:-2}
case "$minutes" in
  '' | *[!0-9]*) echo "minutes must be a whole number: $minutes" >&2; exit 2 ;;
esac

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMBER_FUZZ=ON >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  for name in $FUZZ_TARGETS; do targets+=("$build/$name"); done
else
  for target in "$build"/*_fuzz; do
    [ -x "$target" ] && targets+=("$target")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build" >&2; exit 1; }

seconds=$((minutes * 60))
echo "== fuzz: ${#targets[@]} targets, ${minutes} min each"
failed=()
results=()
for target in "${targets[@]}"; do
  name=$(basename "$target")
  [ -x "$target" ] || { echo "no target $target" >&2; exit 1; }
  corpus=$(mktemp -d /tmp/tamber-fuzz-XXXXXX)
  seeds="fuzz/corpus/${name%_fuzz}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  log="$build/$name.long.log"
  status=0
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/$name-" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    echo "-- $name: FAULT after ${runs:-?} inputs (exit $status)"
    tail -n 40 "$log"
    failed+=("$name")
  else
    echo "-- $name: ${runs:-?} inputs in ${seconds} s (${rate:-?}/s), corpus $(ls "$corpus" | wc -l)"
  fi
  results+=("$name ${runs:-0}")
  rm -rf "$corpus"
done

echo "== inputs tried per target"
printf '%s\n' "${results[@]}" | awk '{ printf "  %-28s %12d\n", $1, $2; total += $2 } END { printf "  %-28s %12d\n", "total", total }'
if [ ${#failed[@]} -gt 0 ]; then
  echo "faults: ${failed[*]}"
  exit 1
fi
echo "no faults"
