#!/usr/bin/env bash
# Builds what the demo needs (the nvmebus tool and the driver image, in
# build/demo, without sanitizers) and boots the driver on the default
# platform: one model controller with two namespaces (512-byte blocks, and
# 4096-byte blocks with 8 bytes of metadata) on generated disks with a GPT.
# Extra arguments go to `nvmebus boot`, e.g. ./demo.sh --trace or --qemu.
#
# The build's output goes to build/demo/build.log, and only one line of
# progress to the terminal; when the build fails, the log is shown.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-packages.sh
dir=build/demo
log=$dir/build.log
mkdir -p "$dir"
: >"$log"

# Copies the build's output into the log; on a terminal, keeps one line
# with the build step counter up to date.
progress() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [ -t 1 ] && [[ $line =~ ^\[([0-9]+/[0-9]+)\] ]]; then
      printf '\rBuilding the nvmebus tool and the driver image (%s; log: %s)' "${BASH_REMATCH[1]}" "$log"
    fi
  done
}

[ -t 1 ] || echo "Building the nvmebus tool and the driver image (log: $log)"
if ! {
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVME_SANITIZE=OFF &&
    cmake --build "$dir" -j "$(nproc)" --target nvmebus nvme_image
} 2>&1 | progress; then
  [ -t 1 ] && echo
  cat "$log" >&2
  echo "demo: the build failed; its output is above and in $log" >&2
  exit 1
fi
[ -t 1 ] && printf '\rBuilt the nvmebus tool and the driver image (log: %s)\033[K\n' "$log"
exec "$dir/tools/nvmebus/nvmebus" boot "$@"
