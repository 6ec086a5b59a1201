#!/usr/bin/env bash
# Checks that the C++ sources are laid out as .clang-format says; with --fix,
# rewrites them so. Installs clang-format (Debian's package) when missing.
#
#   ./scripts/check-format.sh         # exit status 1 and the offending files
#   ./scripts/check-format.sh --fix   # format every file in place
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

if ! command -v clang-format >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq clang-format >/dev/null
fi

# The C++ of the core, the binding, the native tests, benchmarks and fuzzers.
mapfile -t FILES < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/cpp/*.cpp' 'tests/cpp/*.hpp' \
  'tests/support/*.hpp' 'benchmarks/native/*.cpp' 'benchmarks/native/*.hpp' 'fuzz/*.cpp')

if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${FILES[@]}"
  exit 0
fi

echo "clang-format $(clang-format --version | sed 's/.*version //')"
clang-format --dry-run --Werror "${FILES[@]}"
echo "All ${#FILES[@]} files are formatted."
