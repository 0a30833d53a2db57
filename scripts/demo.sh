#!/usr/bin/env bash
# Builds zotcom and the libraries it loads (default preset; not the tests or benchmarks) and
# runs zotcom's round trip on the machine-local queue manager: messages from 0 bytes to 8 MiB
# sent to this host, received back through the background listener, checked byte for byte,
# and timed. Extra arguments go to `zotcom roundtrip` (for example:
# scripts/demo.sh --size 100 1000000 --count 5).
#
# The queue manager's data go to a fresh temporary directory, removed at the end, unless
# ZOTMQ_DATA is set; when the machine-local store cannot be used there, the demo falls back to
# the in-process store (ZOTMQ_DATA=:memory:) and says so. JOBS sets the build parallelism
# (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-deps.sh

log=build/demo-build.log
mkdir -p build
echo "demo: building zotcom and its libraries, default preset (log: $log)"
if ! { cmake --preset default &&
       cmake --build --preset default -j "${JOBS:-$(nproc)}" --target zotcom ZOTComDrvMQss; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "demo: the build failed; the whole log is in $log" >&2
  exit 1
fi
zotcom=build/default/bin/zotcom
if [[ ! -x $zotcom ]]; then
  echo "demo: $zotcom was not built (see $log)" >&2
  exit 1
fi

if [[ -z ${ZOTMQ_DATA:-} ]]; then
  ZOTMQ_DATA=$(mktemp -d "${TMPDIR:-/tmp}/zotcom-demo.XXXXXX")
  trap 'rm -rf "$ZOTMQ_DATA"' EXIT
  export ZOTMQ_DATA
fi
# The default queue manager: made here (as its first use would), or there already.
if [[ $ZOTMQ_DATA != :memory: ]] && ! { "$zotcom" qm create || "$zotcom" qm queues; } >/dev/null 2>&1; then
  echo "demo: the machine-local store is not usable in $ZOTMQ_DATA; using the in-process store"
  export ZOTMQ_DATA=:memory:
fi
if [[ $ZOTMQ_DATA == :memory: ]]; then
  echo "demo: queue manager in this process's memory (ZOTMQ_DATA=:memory:)"
else
  echo "demo: machine-local queue manager, data in $ZOTMQ_DATA"
fi

status=0
"$zotcom" roundtrip --queue ZOTCOM.DEMO "$@" || status=$?
exit "$status"
