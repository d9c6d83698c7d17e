#!/usr/bin/env bash
# Builds the fuzz targets in BUILD_DIR (clang, ASan+UBSan) and runs each one for SECONDS
# on a copy of its seed corpus, all at the same time. New inputs go to the copy, crash
# inputs to BUILD_DIR/fuzz-artifacts/; the committed corpus is only read.
# Usage: fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS}

cmake -S . -B "$build" -G "${GENERATOR:-Ninja}" -DCMAKE_CXX_COMPILER=clang++ \
  -DECHOROUND_FUZZ=ON -DECHOROUND_SANITIZE=address \
  -DECHOROUND_BUILD_TESTS=OFF -DECHOROUND_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers

work="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
rm -rf "$work" "$artifacts"
mkdir -p "$work" "$artifacts"
names=()
pids=()
for target in fuzz/*_fuzz.cc; do
  name=$(basename "$target" _fuzz.cc)
  [ -x "$build/fuzz/${name}_fuzz" ] || continue  # of a part that this build leaves out
  names+=("$name")
  cp -r "fuzz/corpus/$name" "$work/$name"
  "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$work/$name" \
    >"$work/$name.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
    echo "fuzz $name: ok, ${runs:-?} runs in ${seconds}s"
  else
    failed=1
    echo "fuzz $name: FAILED (log: $work/$name.log)"
    grep -E 'ERROR|property broken|runtime error|Test unit written' "$work/$name.log" | head -5
    # The input itself, so that a run elsewhere (CI) can be repeated from its output.
    for input in "$artifacts/$name"-*; do
      if [ -f "$input" ]; then
        echo "input $(basename "$input"):"
        head -c 512 "$input" | od -An -tx1
      fi
    done
  fi
done
exit $failed
