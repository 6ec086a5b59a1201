#!/usr/bin/env bash
# The performance report: sets everything up (the module, the benchmark
# extra of pyproject.toml, the native benchmark programs in Release), then
# runs every measurement in one process run of benchmarks/run.py, which
# prints the table and writes benchmarks/results/report.md and
# benchmarks/results/cost_vs_size.png. Arguments go to benchmarks/run.py.
source "$(dirname "$0")/bootstrap.sh"
bootstrap
cd "$ROOT"

# The extra's packages alone: installing ".[benchmark]" would build the
# module a second time. A package that does not install (casadi has no wheel
# for some machines) is left out; run.py notes the peer it skips.
mapfile -t BENCHMARK_PACKAGES < <("$PY" - <<'PYTHON'
import tomllib
with open("pyproject.toml", "rb") as project:
    print("\n".join(tomllib.load(project)["project"]["optional-dependencies"]["benchmark"]))
PYTHON
)
for package in "${BENCHMARK_PACKAGES[@]}"; do
  "$PY" -m pip install -q "$package" || echo "note: $package did not install; its peer is skipped"
done

BUILD="$ROOT/build/benchmarks"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTUVEX_BUILD_BENCHMARKS=ON -DTUVEX_BUILD_MODULE=OFF -DTUVEX_BUILD_TESTS=OFF >/dev/null
NATIVE_TARGETS=()
for source in benchmarks/native/*.cpp; do NATIVE_TARGETS+=("$(basename "$source" .cpp)"); done
cmake --build "$BUILD" --target "${NATIVE_TARGETS[@]}"

# As a script, against the installed package.
"$PY" benchmarks/run.py --native-dir "$BUILD" "$@"
