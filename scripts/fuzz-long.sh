#!/usr/bin/env bash
# The long forms of the fuzz harnesses (fuzz/): each harness of the clang
# fuzz build (build/fuzz) runs for SECONDS seconds (default 300) or RUNS
# inputs when RUNS is set, one after the other, starting from its seed
# corpus. New inputs collect in build/fuzz/corpus-long/<surface>/, kept
# between runs so that a later run goes on from there; a crash input is
# written to build/fuzz/findings/ and stops the script with a failure. Each
# run ends with its executions, executions per second and the driver
# coverage it reached (libFuzzer's final statistics).
#
#   scripts/fuzz-long.sh                        # every surface, 300 s each
#   SECONDS_PER_SURFACE=3600 scripts/fuzz-long.sh hostile_controller
#   RUNS=10000000 scripts/fuzz-long.sh prp_builder lba_format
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
mkdir -p "$dir/findings"
for s in "${surfaces[@]}"; do
  work="$dir/corpus-long/$s"
  mkdir -p "$work"
  echo "== $s"
  "$dir/fuzz/${s}_fuzzer" "${budget[@]}" -print_final_stats=1 -artifact_prefix="$dir/findings/$s-" \
    "$work" "fuzz/corpus/$s" 2>&1 | grep -E '^(stat::|Done|finding|==[0-9]+==|SUMMARY)|#[0-9]+ +DONE' || true
  if ls "$dir/findings/$s-"* >/dev/null 2>&1; then
    echo "fuzz-long: $s found a crash: $(ls "$dir/findings/$s-"*)" >&2
    exit 1
  fi
done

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
for folder in driver controller namespace; do
  printf '%-11s' "$folder"
  llvm-cov-14 report "${objects[@]:1}" -instr-profile "$cov/profiles/all.profdata" "$PWD/$folder" | grep '^TOTAL'
done
