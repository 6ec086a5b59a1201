#!/usr/bin/env bash
# Fuzzes the unit parser and the trace's number formatting with libFuzzer,
# each for a bounded time (default 30 s), under AddressSanitizer and
# UndefinedBehaviorSanitizer. A finding stops the run with a failure; the
# input that found it is kept in build/fuzz/ as crash-*, and a rerun of the
# target binary with that file reproduces it.
#
#   ./scripts/run-fuzz.sh [seconds per target]
source "$(dirname "$0")/bootstrap.sh"
ensure_system_packages clang-14 libclang-rt-14-dev
cd "$ROOT"

SECONDS_PER_TARGET="${1:-30}"
OUT="$ROOT/build/fuzz"
mkdir -p "$OUT"
CXX=clang++-14
# The two modules under test need nothing newer than C++20.
FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Wall -Wextra -I src -I tests/support)

# target name, then the core sources it exercises
build_target() {
  local name="$1"
  shift
  echo "== building fuzz/${name}_fuzzer"
  "$CXX" "${FLAGS[@]}" "fuzz/${name}_fuzzer.cpp" "$@" -o "$OUT/${name}_fuzzer"
}

run_target() {
  local name="$1"
  shift
  # New inputs go to a working corpus; the seeds in the checkout stay as they are.
  local corpus="$OUT/corpus-$name"
  mkdir -p "$corpus"
  echo "== fuzzing ${name} for ${SECONDS_PER_TARGET} s"
  (cd "$OUT" && "./${name}_fuzzer" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 "$@" "$corpus" "$ROOT/fuzz/corpus/$name")
}

build_target parsed_unit src/type_system/rules/parsed_unit.cpp
build_target number_format src/display/number_format.cpp
run_target parsed_unit -dict="$ROOT/fuzz/parsed_unit.dict" -max_len=256
run_target number_format -max_len=16
echo "fuzzing found nothing"
