"""The system's copies of the libraries the wheel bundles, and a way to run a
command with them hidden from the loader: in a private mount namespace, each
of their files is covered by an empty file, so that opening it by any name
or link finds nothing to load."""

import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from wheel_licences import GRAFT_HASH, LicenceError, owning_package  # noqa: E402

# Packages hidden even when the wheel bundles none of their files: the
# solver's own, whichever variants (MPI, development links) are installed.
SOLVER_PACKAGE = re.compile(r"ipopt|mumps")
CACHE_LINE = re.compile(r"^\s*(\S+) \(.*\) => (\S+)$")
LDD_PATH = re.compile(r"=> (/\S+) \(0x[0-9a-f]+\)$")


@dataclass(frozen=True)
class HiddenLibraries:
    packages: list[str]
    files: list[Path]  # the real files, covered in the namespace
    names: list[str]  # the names the loader's cache knows them by
    spared: list[str]  # packages the interpreter itself needs, left visible


def loader_cache():
    """(name, path) pairs of the loader's cache, as ldconfig -p lists them."""
    lines = subprocess.run(["ldconfig", "-p"], check=True, capture_output=True, text=True).stdout
    return [m.groups() for m in map(CACHE_LINE.match, lines.splitlines()) if m]


def system_file_of(copy, cache):
    """The system file auditwheel copied: the one whose name the copy keeps."""
    original = GRAFT_HASH.sub("", copy.name, count=1)
    for _, path in cache:
        real = Path(os.path.realpath(path))
        if real.name == original:
            return real
    raise LookupError(f"no library in the loader's cache is the original of {copy.name}")


def installed_packages():
    out = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Package}\\n"],
                         check=True, capture_output=True, text=True).stdout
    return {line.split()[1] for line in out.splitlines() if line.startswith("ii ")}


def package_libraries(package):
    listed = subprocess.run(["dpkg-query", "-L", package], check=True, capture_output=True, text=True).stdout
    files = {Path(os.path.realpath(p)) for p in listed.splitlines() if ".so" in Path(p).name}
    return {f for f in files if f.is_file()}


def interpreter_packages(python):
    """Packages whose libraries the interpreter or its standard modules load.
    Hiding those would break Python itself, not test the wheel; the wheel's
    own copies of them are still the ones it loads (the maps show that)."""
    script = ("import glob, os, sys, sysconfig; print(os.path.realpath(sys._base_executable)); "
              "print(*glob.glob(os.path.join(sysconfig.get_config_var('DESTSHARED'), '*.so')), sep='\\n')")
    binaries = subprocess.run([str(python), "-I", "-c", script], check=True, capture_output=True,
                              text=True).stdout.split()
    libraries = set()
    for binary in binaries:
        out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
        libraries |= {Path(os.path.realpath(m.group(1))) for m in map(LDD_PATH.search, out.splitlines()) if m}
    packages = set()
    for library in libraries:
        try:
            packages.add(owning_package(library))
        except LicenceError:
            pass  # not installed by a package (an interpreter built by hand): nothing to spare
    return packages


def find_hidden_libraries(bundled, python):
    cache = loader_cache()
    originals = {system_file_of(copy, cache) for copy in bundled}
    wanted = {owning_package(original) for original in originals}
    wanted |= {p for p in installed_packages() if SOLVER_PACKAGE.search(p)}
    spared = wanted & interpreter_packages(python)
    packages = sorted(wanted - spared)
    files = sorted(set().union(*(package_libraries(p) for p in packages)))
    names = sorted({name for name, path in cache if Path(os.path.realpath(path)) in files})
    return HiddenLibraries(packages=packages, files=files, names=names, spared=sorted(spared))


def run_with_files_hidden(files, command, empty_file):
    """Runs command in a private mount namespace in which every one of files
    is covered by empty_file; mounts made there vanish with the command."""
    empty_file.write_bytes(b"")
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare[1:1] = ["--user", "--map-root-user"]
    cover = 'set -e; empty=$1; shift; while [ "$1" != -- ]; do mount --bind "$empty" "$1"; shift; done; shift; exec "$@"'
    return subprocess.run([*unshare, "sh", "-c", cover, "cover", str(empty_file), *map(str, files), "--",
                           *map(str, command)], capture_output=True, text=True)
