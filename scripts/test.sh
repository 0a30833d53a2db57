#!/usr/bin/env bash
# Configures, builds and runs every test of a preset:
#
#   scripts/test.sh [default|asan|tsan|m32] [ctest args...]
#
# Where the PostgreSQL server binaries are installed, a throwaway server of this run's own is
# started first (scripts/pg-start.sh, state in build/<preset>/pg) and stopped at the end, so
# that the PostgreSQL tests run too. The run ends with how many tests were skipped or disabled
# and why, and fails when a test that this machine should run did not: the PostgreSQL tests
# when a server was there, the network-namespace test when running as root with `ip`.
#
# Settings (environment):
#   JOBS         build parallelism (default: the number of cores); CTest runs JOBS + 4 tests
#                at once, since many of them spend their time waiting on queues
#   ZOT_TEST_PG  0: start no server (the PostgreSQL tests then skip, which is not a failure)
#   ZOT_PG_BIN   PostgreSQL binaries (as for scripts/pg-start.sh)
# A server already described in the environment (its env file sourced: ZOT_PG_DATA is set) is
# used as it is and left running.
set -euo pipefail
preset=${1:-default}
shift || true
cd "$(dirname "$0")/.."
repo=$(pwd)
case $preset in
  m32) scripts/ensure-deps.sh m32 ;;
  *) scripts/ensure-deps.sh ;;
esac
jobs=${JOBS:-$(nproc)}
build=$repo/build/$preset

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"

pg_bin=${ZOT_PG_BIN:-/usr/lib/postgresql/15/bin}
have_pg_bin=0
[[ -x $pg_bin/initdb && -x $pg_bin/pg_ctl ]] && have_pg_bin=1
pg_server=0
if [[ -n ${ZOT_PG_DATA:-} ]]; then
    echo "test: using the PostgreSQL server of the environment ($PGHOST:$PGPORT)"
    pg_server=1
elif ((have_pg_bin)) && [[ ${ZOT_TEST_PG:-1} != 0 ]]; then
    export ZOT_PG_STATE=$build/pg
    trap 'scripts/pg-stop.sh >/dev/null 2>&1 || true' EXIT
    echo "test: starting a PostgreSQL server of this run's own (state in $ZOT_PG_STATE)"
    scripts/pg-start.sh >/dev/null
    # The tests read the server from the environment; the PostgreSQL run of the conformance
    # suite, from the file named by ZOT_PG_ENV.
    set -a
    # shellcheck disable=SC1091
    source "$ZOT_PG_STATE/env"
    set +a
    export ZOT_PG_ENV=$ZOT_PG_STATE/env
    pg_server=1
fi
netns=0
if [[ $(id -u) -eq 0 ]] && ((have_pg_bin)) && command -v ip >/dev/null; then
    netns=1
fi

junit=$build/test-results.xml
rm -f "$junit"
status=0
ctest --preset "$preset" -j $((jobs + 4)) --output-junit "$junit" "$@" || status=$?

summary=(--junit "$junit" --tests "$build/test-list.json" --counts "$build/test-counts")
((pg_server)) && summary+=(--pg-server)
((netns)) && summary+=(--netns)
if [[ -f $junit ]]; then
    ctest --preset "$preset" --show-only=json-v1 >"$build/test-list.json"
    rc=0
    python3 scripts/test-summary.py "${summary[@]}" || rc=$?
    ((status)) || status=$rc
else
    echo "test: CTest wrote no results ($junit)" >&2
    ((status)) || status=1
fi
exit "$status"
