# Shared set-up for the project's commands; sourced, not run.
# Installs whatever is missing on a fresh machine: Debian packages, a virtual
# environment in the checkout, and the module built from this tree.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
PY="$VENV/bin/python"
export PATH="$VENV/bin:$PATH"

SYSTEM_PACKAGES=(g++ make pkg-config coinor-libipopt-dev libgtest-dev)
PYTHON_TOOLS=("scikit-build-core>=0.11" "cmake>=3.20" ninja "scipy>=1.10" "pytest>=7" "hypothesis>=6"
              numpy-financial mypy pandas-stubs import-linter matplotlib "dask[distributed]" tqdm
              "openpyxl>=3.1")
# The spreadsheet engine that the workbook tests recalculate with; only the
# test command installs it, and those tests skip where it did not install.
TEST_SYSTEM_PACKAGES=(libreoffice-calc-nogui)

ensure_system_packages() {
  local missing=()
  for package in "${SYSTEM_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  # Other checkouts on the machine may be installing too: wait for the lock.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}"
}

# Packages the interpreter itself may lack when it is the distribution's own
# python3: the venv module and the C headers the build needs.
python_packages() {
  python3 -c "import ensurepip, venv" 2>/dev/null || echo python3-venv
  python3 -c "import os, sysconfig; assert os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h'))" \
    2>/dev/null || echo python3-dev
}

ensure_venv() {
  if [ ! -x "$PY" ]; then
    python3 -m venv "$VENV"
    "$PY" -m pip install -q --upgrade pip
  fi
  "$PY" -m pip install -q "${PYTHON_TOOLS[@]}" "$@"
}

# Builds and installs tuvex_finance into the virtual environment; the build
# directory is kept, so later runs rebuild only what changed.
install_module() {
  (cd "$ROOT" && "$PY" -m pip install -q --no-build-isolation . "$@")
}

ensure_test_packages() {
  ensure_system_packages "${TEST_SYSTEM_PACKAGES[@]}" ||
    echo "note: ${TEST_SYSTEM_PACKAGES[*]} did not install; the tests that recalculate workbooks skip"
}

bootstrap() {
  # shellcheck disable=SC2046
  ensure_system_packages $(python_packages)
  ensure_venv
  install_module
}
