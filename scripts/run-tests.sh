#!/usr/bin/env bash
# Every test: sets everything up, then runs the C++ tests (ctest), the type
# check of the package and the examples (mypy --strict, configured in
# pyproject.toml), the front end's layers contract (lint-imports, configured
# in pyproject.toml: no module imports one above it, so no import circle) and
# the Python tests (pytest).
source "$(dirname "$0")/bootstrap.sh"
bootstrap
ensure_test_packages
cd "$ROOT"

cmake -S . -B build/cpp-tests -G Ninja -DTUVEX_BUILD_TESTS=ON -DTUVEX_BUILD_MODULE=OFF
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure

"$VENV/bin/mypy"
"$VENV/bin/lint-imports"

# The package's sources live in python/, so nothing in the checkout
# shadows the installed package (with its compiled core) on sys.path.
"$VENV/bin/pytest" -q tests/python "$@"
