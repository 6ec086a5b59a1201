#!/usr/bin/env bash
# Every test under AddressSanitizer and UndefinedBehaviorSanitizer: the C++
# tests built and run with the sanitizers, then the Python tests against a
# sanitized build of the module, with the sanitizer runtimes preloaded into
# the (unsanitized) interpreter. Any report stops the run with a failure.
#
#   ./scripts/run-sanitized-tests.sh [pytest arguments...]
source "$(dirname "$0")/bootstrap.sh"
bootstrap
cd "$ROOT"

# -O2 with debug information: reports then name files and lines.
SANITIZED_BUILD=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUVEX_SANITIZE=ON)
# Ipopt and its linear-algebra libraries are not ours and not instrumented;
# every report that is ours still halts the run.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

echo "== C++ tests, sanitized (build/asan-tests)"
cmake -S . -B build/asan-tests "${SANITIZED_BUILD[@]}" -DTUVEX_BUILD_TESTS=ON -DTUVEX_BUILD_MODULE=OFF
cmake --build build/asan-tests
ctest --test-dir build/asan-tests --output-on-failure -j "$(nproc)"

echo "== Python tests against the sanitized module (build/asan-module)"
cmake -S . -B build/asan-module "${SANITIZED_BUILD[@]}" -DTUVEX_BUILD_MODULE=ON \
  -DTUVEX_BUILD_TESTS=OFF -DPython_EXECUTABLE="$PY"
cmake --build build/asan-module --target _core

# A package folder holding the Python files and the sanitized extension,
# first on the path so that it shadows the installed package.
STAGE="$ROOT/build/asan-module/stage"
rm -rf "$STAGE"
mkdir -p "$STAGE/tuvex_finance"
cp python/tuvex_finance/*.py python/tuvex_finance/*.pyi python/tuvex_finance/py.typed "$STAGE/tuvex_finance/"
cp build/asan-module/_core*.so "$STAGE/tuvex_finance/"

# The interpreter is not built with the sanitizers, so their runtimes must be
# loaded before anything else. PYTHONMALLOC=malloc sends Python's own
# allocations through the sanitizer too, so that an object the module frees
# too early or reads past is caught. The interpreter leaks by design at exit,
# hence no leak check here; tests/python/core/test_leaks_on_drop.py runs its own,
# filtered to the module's allocations.
export TUVEX_SANITIZED=1
PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
PYTEST_ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}"
run_pytest() {
  LD_PRELOAD="$PRELOAD" PYTHONMALLOC=malloc PYTHONPATH="$STAGE${PYTHONPATH:+:$PYTHONPATH}" \
    "$VENV/bin/pytest" -q -p no:cacheprovider "$@" || [ $? -eq 5 ]  # 5: a filter left no test
}

# The tests that measure resident memory run on their own with the
# sanitizer's quarantine of freed blocks switched off: it keeps up to 256 MiB
# of freed memory away from reuse, which would read as growth.
MEMORY_TESTS=(tests/python/core/test_memory.py tests/python/core/test_leaks_on_drop.py)
ASAN_OPTIONS="$PYTEST_ASAN_OPTIONS" run_pytest tests/python \
  "${MEMORY_TESTS[@]/#/--ignore=}" "$@"
ASAN_OPTIONS="$PYTEST_ASAN_OPTIONS:quarantine_size_mb=0:thread_local_quarantine_size_kb=0" \
  run_pytest "${MEMORY_TESTS[@]}" "$@"
