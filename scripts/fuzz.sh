#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for a while over its corpus.
#   scripts/fuzz.sh [seconds] [--ci] [--m32] [target...]
# seconds   how long each target runs (default 60)
# --ci      run only: the corpus in the repository is not changed (CI)
# --m32     the 32-bit build of the targets (preset fuzz-m32), where long is 32 bits
# target    run only these (default: every target the build lists)
# New inputs a run finds go to build/<preset>/runs/<target>; what adds coverage is then merged,
# minimised, into fuzz/corpus/<target> (-merge=1). A crash, a timeout or a failed property
# leaves its input in build/<preset>/crashes/ and makes the script fail; turn each into a
# regression case of the ordinary test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
keep=1
preset=fuzz
deps=(fuzz)
targets=()
for arg in "$@"; do
  case $arg in
    --ci) keep=0 ;;
    --m32) preset=fuzz-m32; deps=(fuzz m32) ;;
    ''|*[!0-9]*) targets+=("$arg") ;;
    *) seconds=$arg ;;
  esac
done

scripts/ensure-deps.sh "${deps[@]}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"
build=build/$preset
((${#targets[@]})) || mapfile -t targets < "$build/fuzz-targets.txt"

crashes=$build/crashes
mkdir -p "$crashes"
failed=()
for t in "${targets[@]}"; do
  [[ -n $t ]] || continue
  corpus=fuzz/corpus/$t
  runs=$build/runs/$t
  mkdir -p "$corpus" "$runs"
  echo "fuzz: $t for ${seconds}s ($preset)"
  # -timeout: one input may take 10 s; the outer timeout bounds the whole run however the
  # target behaves (with room for the corpus to be read first).
  if ! timeout --kill-after=10 $((seconds + 120)) "$build/bin/$t" "$runs" "$corpus" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/$t-" >"$build/runs/$t.log" 2>&1; then
    echo "fuzz: $t FAILED (log: $build/runs/$t.log)" >&2
    grep -E 'ERROR|runtime error|property failed|Test unit written' "$build/runs/$t.log" >&2 || tail -20 "$build/runs/$t.log" >&2
    failed+=("$t")
    continue
  fi
  grep -E '^stat::number_of_executed_units' "$build/runs/$t.log" | sed "s/^/fuzz: $t /" || true
  if ((keep)); then
    before=$(find "$corpus" -type f | wc -l)
    "$build/bin/$t" -merge=1 "$corpus" "$runs" >"$build/runs/$t.merge.log" 2>&1
    after=$(find "$corpus" -type f | wc -l)
    echo "fuzz: $t corpus $before -> $after"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]} (inputs in $crashes)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} passed, 0 failed"
