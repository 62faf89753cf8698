#!/usr/bin/env bash
# The long forms of the fuzz harnesses (fuzz/): each harness of the clang
# fuzz build (build/fuzz) runs for SECONDS seconds (default 300) or RUNS
# inputs when RUNS is set, one after the other, starting from its seed
# corpus. New inputs collect in build/fuzz/corpus-long/<surface>/, kept
# between runs so that a later run goes on from there; a crash input is
# written to build/fuzz/findings/ and stops the script with a failure. Each
# run ends with its executions, executions per second and the driver
# coverage it reached (libFuzzer's final statistics). The figures of the
# last long runs are in docs/fuzzing.md.
#
# JOBS surfaces (default 1) run at the same time; each one's full output
# goes to build/fuzz/long-logs/<surface>.log. A run longer than TIMEOUT
# seconds (default 60) for one input is a hang, reported as a crash.
#
#   scripts/fuzz-long.sh                        # every surface, 300 s each
#   SECONDS_PER_SURFACE=3600 scripts/fuzz-long.sh hostile_controller
#   RUNS=10000000 scripts/fuzz-long.sh prp_builder lba_format
#   JOBS=6 SECONDS_PER_SURFACE=3000 scripts/fuzz-long.sh
#   COVERAGE=0 scripts/fuzz-long.sh             # without the coverage report
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh
dir=build/fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DNVME_FUZZ=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"

surfaces=("$@")
if [ ${#surfaces[@]} -eq 0 ]; then
  for f in "$dir"/fuzz/*_fuzzer; do surfaces+=("$(basename "$f" _fuzzer)"); done
fi
budget=(-max_total_time="${SECONDS_PER_SURFACE:-300}")
[ -n "${RUNS:-}" ] && budget=(-runs="$RUNS")
mkdir -p "$dir/findings" "$dir/long-logs"
run_surface() {
  local s=$1 work="$dir/corpus-long/$1"
  mkdir -p "$work"
  "$dir/fuzz/${s}_fuzzer" "${budget[@]}" -timeout="${TIMEOUT:-60}" -print_final_stats=1 \
    -artifact_prefix="$dir/findings/$s-" "$work" "fuzz/corpus/$s" >"$dir/long-logs/$s.log" 2>&1 || true
}
running=0
for s in "${surfaces[@]}"; do
  run_surface "$s" &
  running=$((running + 1))
  if [ "$running" -ge "${JOBS:-1}" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
failed=0
for s in "${surfaces[@]}"; do
  echo "== $s"
  grep -E '^(stat::|Done|finding|==[0-9]+==|SUMMARY)|#[0-9]+ +DONE' "$dir/long-logs/$s.log" || true
  if ls "$dir/findings/$s-"* >/dev/null 2>&1; then
    echo "fuzz-long: $s found a crash: $(ls "$dir/findings/$s-"*)" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] || exit 1

# Driver coverage of what the corpora reach (COVERAGE=0 skips it): a
# second fuzz tree whose driver records source coverage replays every
# corpus once, and llvm-cov sums it per driver folder.
[ "${COVERAGE:-1}" = 1 ] || exit 0
cov=build/fuzz-cov
cmake -S . -B "$cov" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DNVME_FUZZ=ON -DNVME_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$cov" -j "$(nproc)"
rm -rf "$cov/profiles" && mkdir -p "$cov/profiles"
objects=()
for s in "${surfaces[@]}"; do
  mkdir -p "$dir/corpus-long/$s"
  LLVM_PROFILE_FILE="$cov/profiles/$s.profraw" "$cov/fuzz/${s}_fuzzer" -runs=0 "$dir/corpus-long/$s" "fuzz/corpus/$s" \
    >/dev/null 2>&1
  objects+=(-object "$cov/fuzz/${s}_fuzzer")
done
llvm-profdata-14 merge -o "$cov/profiles/all.profdata" "$cov"/profiles/*.profraw
echo "== driver coverage of the corpora (${surfaces[*]}): regions, functions, lines, branches per folder"
for folder in driver runtime controller namespace passthru platform; do
  printf '%-11s' "$folder"
  llvm-cov-14 report "${objects[@]:1}" -instr-profile "$cov/profiles/all.profdata" "$PWD/$folder" | grep '^TOTAL'
done
