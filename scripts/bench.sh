#!/usr/bin/env bash
# Builds the benchmarks of the default preset and runs every one of them, writing one JSON file per program and a
# summary table (each figure beside its baseline from the same run) into build/bench/.
#
#   scripts/bench.sh              full run (a few minutes)
#   scripts/bench.sh --smoke      each benchmark once on a minimal workload (also BENCH_SMOKE=1);
#                                 keeps the programs building and running, figures mean nothing
#   scripts/bench.sh --filter RE  only benchmarks whose name matches RE (Google Benchmark regex)
#   scripts/bench.sh --no-build   run what build/default already holds
#   scripts/bench.sh --build-dir D   build and run in D instead (configured like the default
#                                 preset; only the benchmarks and what they need are built)
#
# The PostgreSQL rows use the libpq settings in the environment (PGHOST, PGPORT, PGUSER,
# PGDATABASE, PGPASSFILE) and the server's MQSERVER value (MQSERVER or ZOT_PG_MQSERVER);
# without them, the env file of scripts/pg-start.sh (in $ZOT_PG_STATE, default build/pg).
# A full run with neither starts a server of our own with scripts/pg-start.sh and stops it at
# the end (BENCH_PG=0: never start one; the PostgreSQL rows are then skipped with a note;
# BENCH_PG=1: a smoke run starts one too, as CI asks).
# That server is durable (fsync, full_page_writes, synchronous_commit at PostgreSQL's
# defaults); the many-host rows also run against a fast one (all three off), which a full run
# starts the same way in $ZOT_PG_FAST_STATE (default build/pg-fast).
#
# JOBS sets the build parallelism (default: the number of cores). BENCH_REPETITIONS sets how
# many times a full run repeats each benchmark (default 3); the summary shows the medians.
#
# Slow figures never fail this script; a program that crashes or does not build does.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

jobs=${JOBS:-$(nproc)}
smoke=${BENCH_SMOKE:-0}
[[ $smoke == 0 ]] && smoke=0 || smoke=1
filter=
build=1
build_dir=
while (($#)); do
    case $1 in
        --smoke) smoke=1 ;;
        --filter) shift; filter=${1:?--filter needs a pattern} ;;
        --filter=*) filter=${1#--filter=} ;;
        --no-build) build=0 ;;
        --build-dir) shift; build_dir=${1:?--build-dir needs a folder} ;;
        --build-dir=*) build_dir=${1#--build-dir=} ;;
        -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "bench: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done

if [[ -n $build_dir ]]; then
    if ((build)); then
        cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOT_BUILD_BENCH=ON \
            -DZOT_BUILD_TESTS=OFF >/dev/null
        cmake --build "$build_dir" -j "$jobs" --target zot_benchmarks
    fi
else
    build_dir=build/default
    if ((build)); then
        cmake --preset default >/dev/null
        cmake --build --preset default -j "$jobs" --target zot_benchmarks
    fi
fi

bin=$build_dir/bin
list=$build_dir/bench/programs.txt
out=build/bench
mkdir -p "$out"
rm -f "$out"/*.json "$out"/*.log "$out"/summary.md

[[ -f $list ]] || { echo "bench: $list is missing (was the tree configured with ZOT_BUILD_BENCH=ON?)" >&2; exit 1; }

# Queues live in a store private to each process unless a row asks for another; nothing the
# benchmarks do reaches the machine's own data directory.
export ZOTMQ_DATA=:memory:
export ZOTCOM_TRACE=off ZOTCOM_DEBUG=off
unset ZOTCOM_BATCH
export BENCH_SMOKE=$smoke
# The file-store rows put their databases here (removed by the programs).
export TMPDIR=${TMPDIR:-/tmp}

started_pg=0
started_fast=0
fast_state=${ZOT_PG_FAST_STATE:-$repo/build/pg-fast}
stop_pg() {
    if ((started_pg)); then scripts/pg-stop.sh >/dev/null 2>&1 || true; fi
    if ((started_fast)); then ZOT_PG_STATE=$fast_state scripts/pg-stop.sh >/dev/null 2>&1 || true; fi
}
trap stop_pg EXIT
pg_state=${ZOT_PG_STATE:-$repo/build/pg}
if [[ -z ${PGHOST:-} && ${BENCH_PG:-1} != 0 && -x scripts/pg-start.sh ]]; then
    running=0
    if [[ -f $pg_state/env ]] && (set -a; source "$pg_state/env"; pg_isready -q) 2>/dev/null; then
        running=1
    fi
    # A smoke run uses a server that is already there but starts one only when asked to.
    if ((running || !smoke)) || [[ ${BENCH_PG:-} == 1 ]]; then
        ((running)) || echo "bench: starting a PostgreSQL server of our own (scripts/pg-start.sh)"
        if scripts/pg-start.sh >/dev/null; then
            ((running)) || started_pg=1
            set -a; source "$pg_state/env"; set +a
        else
            echo "bench: no PostgreSQL server; its rows are skipped" >&2
        fi
    fi
fi
# The durable server of the many-host rows is the one above (its env file when it came from
# one); the fast one is a second server of our own.
if [[ -f $pg_state/env && ${PGPORT:-} == "$(sed -n 's/^export PGPORT=//p' "$pg_state/env")" ]]; then
    export ZOTBENCH_PG_DURABLE_ENV=$pg_state/env
fi
if [[ ${BENCH_PG:-1} != 0 && -x scripts/pg-start.sh ]]; then
    fast_running=0
    if [[ -f $fast_state/env ]] && (set -a; source "$fast_state/env"; pg_isready -q) 2>/dev/null; then
        fast_running=1
    fi
    if ((fast_running || !smoke)) || [[ ${BENCH_PG:-} == 1 ]]; then
        ((fast_running)) || echo "bench: starting a fast PostgreSQL server of our own (ZOT_PG_FAST=1)"
        if ZOT_PG_FAST=1 ZOT_PG_STATE=$fast_state ZOT_PG_PORT=$((${ZOT_PG_PORT:-55432} + 100)) \
            scripts/pg-start.sh >/dev/null; then
            ((fast_running)) || started_fast=1
            export ZOTBENCH_PG_FAST_ENV=$fast_state/env
        else
            echo "bench: no fast PostgreSQL server; its rows are skipped" >&2
        fi
    fi
fi
# The module's remote connections come from MQSERVER; the rows that want a remote queue
# manager set it themselves from ZOTBENCH_MQSERVER (or the env file's ZOT_PG_MQSERVER), so
# every other row stays in-process.
if [[ -n ${MQSERVER:-} ]]; then
    export ZOTBENCH_MQSERVER=$MQSERVER
    unset MQSERVER
fi

args=(--benchmark_out_format=json --benchmark_counters_tabular=true)
repetitions=1
if ((smoke)); then
    args+=(--benchmark_min_time=0.001 --benchmark_repetitions=1)
else
    repetitions=${BENCH_REPETITIONS:-3}
    [[ $repetitions =~ ^[1-9][0-9]*$ ]] || { echo "bench: BENCH_REPETITIONS must be a positive number" >&2; exit 2; }
    args+=("--benchmark_repetitions=$repetitions")
fi
[[ -n $filter ]] && args+=("--benchmark_filter=$filter")

# Bounds for one program, so that a hang shows as a failure instead of a stuck run.
limit=$((smoke ? 300 : 600 + 600 * repetitions))
failed=()
while read -r prog; do
    [[ -n $prog ]] || continue
    if [[ ! -x $bin/$prog ]]; then
        echo "bench: $prog was not built" >&2
        failed+=("$prog")
        continue
    fi
    echo "bench: === $prog ==="
    rc=0
    timeout --kill-after=10 "$limit" "$bin/$prog" "${args[@]}" \
        "--benchmark_out=$out/$prog.json" 2> >(tee "$out/$prog.log" >&2) || rc=$?
    if ((rc)); then
        echo "bench: $prog ended with status $rc" >&2
        failed+=("$prog")
    fi
done <"$list"

summary_args=(--out "$out/summary.md")
((smoke)) && summary_args+=(--smoke)
shopt -s nullglob
python3 bench/summarize.py "${summary_args[@]}" "$out"/*.json
echo "bench: summary in $out/summary.md"
if ((${#failed[@]})); then
    echo "bench: failed: ${failed[*]}" >&2
    exit 1
fi
