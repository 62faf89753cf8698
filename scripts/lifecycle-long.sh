#!/usr/bin/env bash
# The long form of the lifecycle runs and the whole fault table, on the
# sanitized host tree (build/gcc-asan, as ./test.sh configures it): CYCLES
# connect/disconnect cycles through the image with a leak snapshot every
# 100, then CYCLES rounds of one failing allocation, Map call or child's
# CloseProtocol at a random point of Connect or Disconnect (seed SEED),
# each followed by a clean cycle; then every row of the I/O fault table on both driver forms, and
# the chaos run (CHAOS_OPS requests with random faults, seed SEED) on both
# driver forms. Prints the figures (the last long run's are in
# docs/reliability.md); fails when anything does.
#
#   scripts/lifecycle-long.sh                   # 1,000 cycles and rounds, 10,000 chaos requests, seed 20261225
#   CYCLES=5000 CHAOS_OPS=50000 SEED=7 scripts/lifecycle-long.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh
dir=build/gcc-asan
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DNVME_SANITIZE=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target reliability_tests nvme_image
tests=$dir/tests/reliability/reliability_tests
report=$(mktemp)
trap 'rm -f "$report"' EXIT

export NVMEBUS_LIFECYCLE_CYCLES=${CYCLES:-1000} NVMEBUS_LIFECYCLE_SEED=${SEED:-20261225}
export NVMEBUS_CHAOS_OPS=${CHAOS_OPS:-10000} NVMEBUS_CHAOS_SEED=${SEED:-20261225}
start=$(date +%s.%N)
"$tests" --gtest_brief=1 --gtest_output="xml:$report"
end=$(date +%s.%N)

property() { sed -n "s/.*property name=\"$1\" value=\"\([0-9]*\)\".*/\1/p" "$report"; }
echo "lifecycle: $NVMEBUS_LIFECYCLE_CYCLES cycles with a snapshot every 100, all equal to the first"
echo "lifecycle: $(property injected) rounds with one failing call (seed $NVMEBUS_LIFECYCLE_SEED):" \
  "Connect makes $(property connect_allocations) allocations, $(property connect_maps) Map calls and" \
  "$(property connect_closes) CloseProtocol calls, Disconnect $(property disconnect_allocations)," \
  "$(property disconnect_maps) and $(property disconnect_closes);" \
  "$(property start_errors) Connects and $(property stop_errors) Disconnects ended with an error"
echo "fault table: $(grep -c 'status="run".*classname="Drivers/IoFaultSweep"' "$report" || true) cases" \
  "(rows x formats x read/write x driver forms), every invariant held"
# One line per chaos run: its driver form and its figures.
awk '/classname="Drivers\/ChaosRun"/ { split($0, n, "/"); form = n[2]; sub(/".*/, "", form) }
     /property name=/ && form != "" { match($0, /name="[a-z_]*"/); key = substr($0, RSTART + 6, RLENGTH - 7)
                                       match($0, /value="[0-9]*"/); line = line " " key " " substr($0, RSTART + 7, RLENGTH - 8) }
     /<\/testcase>/ && form != "" { print "chaos, " form ":" line; form = ""; line = "" }' "$report"
awk -v s="$start" -v e="$end" 'BEGIN { printf "time: %.1f s\n", e - s }'
