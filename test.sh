#!/usr/bin/env bash
# Builds everything and runs the tests:
#   1. the host tree with g++, AddressSanitizer and UndefinedBehaviorSanitizer;
#   2. the host tree with clang, without sanitizers (its tests include the
#      valgrind runs of the loaded driver image);
#   3. the driver image NvmeBusDxe.efi, gated on its PE32+ properties;
#   4. the libFuzzer harnesses of fuzz/ with clang (build/fuzz), each run for
#      a bounded number of inputs over its seed corpus (ctest there);
# then runs the short form of the integrity workload (nvmebus verify) on
# the image: 1,000 operations per format on the model controller, a fifth
# of them with cut mappings. The seed is fixed so that every run checks
# the same workload; NVMEBUS_VERIFY_SEED=N runs another one.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-packages.sh
jobs=$(nproc)

build() { # dir, compiler, extra cmake args...
  local dir=$1 cxx=$2; shift 2
  # -O1 with line tables keeps sanitizer and valgrind reports readable and
  # halves the build time of -O2 -g, which matters on a two-core machine.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build/gcc-asan g++ -DNVME_SANITIZE=ON
build build/clang clang++-14 -DNVME_SANITIZE=OFF -DNVME_VALGRIND_TESTS=ON
build build/fuzz clang++-14 -DNVME_FUZZ=ON

ctest --test-dir build/gcc-asan --output-on-failure -j "$jobs"
ctest --test-dir build/clang --output-on-failure -j "$jobs"
ctest --test-dir build/fuzz --output-on-failure -j "$jobs"

seed=${NVMEBUS_VERIFY_SEED:-20261225}
build/gcc-asan/tools/nvmebus/nvmebus verify --seed "$seed" --ops 8000 --map-cuts 20
