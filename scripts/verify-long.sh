#!/usr/bin/env bash
# The long forms of the integrity workload (nvmebus verify), on the tool and
# driver image built without sanitizers in build/demo (as ./demo.sh builds
# them): MODEL_OPS operations over every format on the model controller, a
# tenth of them with cut mappings, then QEMU_OPS on QEMU's controller (when
# QEMU is installed). Each run prints its figures (the last long runs' are
# in docs/reliability.md); the script fails when one finds anything.
#
#   scripts/verify-long.sh                      # 1,000,000 and 20,000 operations, seed 1
#   MODEL_OPS=100000 QEMU_OPS=5000 SEED=7 scripts/verify-long.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh
dir=build/demo
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVME_SANITIZE=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target nvmebus nvme_image
nvmebus=$dir/tools/nvmebus/nvmebus
seed=${SEED:-1}

"$nvmebus" verify --seed "$seed" --ops "${MODEL_OPS:-1000000}" --map-cuts 10
if command -v "${QEMU_BINARY:-qemu-system-x86_64}" >/dev/null; then
  # MDTS 6: QEMU's controller fails extended-LBA 512+8 commands longer than
  # about 920 blocks, which its own MDTS of 7 would allow.
  "$nvmebus" verify --qemu --qemu-binary "${QEMU_BINARY:-qemu-system-x86_64}" --mdts 6 --seed "$seed" \
    --ops "${QEMU_OPS:-20000}" --map-cuts 10
else
  echo "verify-long: QEMU is not installed; the QEMU run is skipped"
fi
