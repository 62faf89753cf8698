#!/usr/bin/env bash
# Builds what the demo needs (the nvmebus tool and the driver image, in
# build/demo, without sanitizers) and boots the driver on the default
# platform: one model controller with two namespaces (512-byte blocks, and
# 4096-byte blocks with 8 bytes of metadata) on generated disks with a GPT.
# Extra arguments go to `nvmebus boot`, e.g. ./demo.sh --trace or --qemu.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-packages.sh
dir=build/demo
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVME_SANITIZE=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target nvmebus nvme_image
exec "$dir/tools/nvmebus/nvmebus" boot "$@"
