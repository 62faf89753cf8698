#!/usr/bin/env bash
# Builds everything and runs the tests:
#   1. the host tree with g++, AddressSanitizer and UndefinedBehaviorSanitizer;
#   2. with clang, without sanitizers, the driver, the host platform and the
#      tool (a second compiler's warnings on all of them) and the loader
#      tests, which run the loaded driver image under valgrind;
#   3. the driver image NvmeBusDxe.efi, gated on its PE32+ properties;
#   4. the libFuzzer harnesses of fuzz/ with clang (build/fuzz), each run for
#      a bounded number of inputs over its seed corpus (ctest there);
# then runs the short form of the integrity workload (nvmebus verify) on
# the image: 8,000 operations over every format of the model controller, a
# fifth of them with cut mappings and a fifth through Pass Thru, the last
# 2,000 on a model that works on eight commands at once. The seed is fixed so that every run checks
# the same workload; NVMEBUS_VERIFY_SEED=N runs another one.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-packages.sh
jobs=$(nproc)

configure() { # dir, compiler, extra cmake args...
  local dir=$1 cxx=$2; shift 2
  # -O1 with line tables keeps sanitizer and valgrind reports readable and
  # halves the build time of -O2 -g, which matters on a two-core machine.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" "$@" >/dev/null
}

configure build/gcc-asan g++ -DNVME_SANITIZE=ON
cmake --build build/gcc-asan -j "$jobs"
# The test suites are built once, in the sanitizer tree: a second full
# build of them with clang would double the time of a two-core machine.
configure build/clang clang++-14 -DNVME_SANITIZE=OFF -DNVME_VALGRIND_TESTS=ON
cmake --build build/clang -j "$jobs" --target nvmebus driver_bench image_loader_tests
configure build/fuzz clang++-14 -DNVME_FUZZ=ON
cmake --build build/fuzz -j "$jobs"

ctest --test-dir build/gcc-asan --output-on-failure -j "$jobs"
ctest --test-dir build/clang --output-on-failure -j "$jobs" -R '^image_loader_under_valgrind$'
ctest --test-dir build/fuzz --output-on-failure -j "$jobs"

seed=${NVMEBUS_VERIFY_SEED:-20261225}
build/gcc-asan/tools/nvmebus/nvmebus verify --seed "$seed" --ops 6000 --map-cuts 20
build/gcc-asan/tools/nvmebus/nvmebus verify --seed "$seed" --ops 2000 --map-cuts 20 --parallel 8
