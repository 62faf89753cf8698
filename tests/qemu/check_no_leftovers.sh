#!/usr/bin/env bash
# Fails when a QEMU process, a shared memory file or a temporary directory
# carrying the given tag is still there after the QEMU tests ran.
set -u
tag=${1:?usage: check_no_leftovers.sh TAG}
status=0
if pids=$(pgrep -f "qemu-system.*${tag}"); then
  echo "QEMU processes left behind: ${pids}"
  status=1
fi
shm=$(ls -d /dev/shm/"${tag}"-* 2>/dev/null)
if [ -n "$shm" ]; then
  echo "shared memory files left behind: ${shm}"
  status=1
fi
tmp=$(ls -d "${TMPDIR:-/tmp}"/"${tag}"-* 2>/dev/null)
if [ -n "$tmp" ]; then
  echo "temporary directories left behind: ${tmp}"
  status=1
fi
[ $status -eq 0 ] && echo "nothing left behind for tag ${tag}"
exit $status
