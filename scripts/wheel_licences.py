"""Adds to a wheel repaired by auditwheel the licence of every library that
auditwheel copied into it, and writes the result to an output folder.

Each copied library is traced back to the system file it was copied from
(as auditwheel reports it for the wheel as built, before the repair) and from
there, with dpkg, to the Debian package that installed it. That package's copyright file
is its licence; it is shipped in the wheel's .dist-info/licenses/bundled/
together with the texts it refers to in /usr/share/common-licenses/, an index
that names the source of every copied library, and a License-File entry in
the metadata for each of these files. The wheel is unpacked and packed again
with the `wheel` tool, so that its RECORD lists every file with its hash and
size.

    python scripts/wheel_licences.py --built RAW.whl --repaired REPAIRED.whl --out DIR

Fails, writing nothing, when a copied library cannot be traced to a package
or a package has no copyright file: a wheel must not ship without them.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

DOC_DIR = Path("/usr/share/doc")
COMMON_LICENSES = Path("/usr/share/common-licenses")
# auditwheel names each copy after the file it copied, with "-" and eight hex
# digits of the file's hash inserted before the first dot.
GRAFT_HASH = re.compile(r"-[0-9a-f]{8}(?=\.)")
COMMON_LICENSE_REFERENCE = re.compile(r"/usr/share/common-licenses/([A-Za-z0-9][A-Za-z0-9.+_-]*)")


class LicenceError(Exception):
    pass


@dataclass(frozen=True)
class BundledLibrary:
    wheel_path: str  # inside the wheel, e.g. tuvex_finance.libs/libipopt-96e13272.so.1.9.9
    system_path: Path  # the file auditwheel copied
    package: str
    version: str

    @property
    def licence_name(self) -> str:
        return f"{self.package}.copyright"


def run(*command: str) -> str:
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def unpack(wheel: Path, into: Path) -> Path:
    run(sys.executable, "-m", "wheel", "unpack", "--dest", str(into), str(wheel))
    (unpacked,) = into.iterdir()
    return unpacked


def linked_system_files(built_wheel: Path) -> dict[str, Path]:
    """The system libraries auditwheel copies into the wheel, by the name of
    the file behind each: its own account of the wheel as built."""
    report = json.loads(run(sys.executable, "-m", "auditwheel", "show", "--json", str(built_wheel)))
    if report.get("version") != 1:
        raise LicenceError(f"auditwheel's report has an unknown layout (version {report.get('version')})")
    found = {}
    for soname, path in report["external_libs"].items():
        if path is None:
            raise LicenceError(f"{built_wheel.name} links {soname}, which the loader cannot find")
        real = Path(os.path.realpath(path))
        found[real.name] = real
    return found


def copied_libraries(unpacked_wheel: Path) -> list[Path]:
    return sorted(p for d in unpacked_wheel.glob("*.libs") if d.is_dir() for p in d.iterdir())


def owning_package(path: Path) -> str:
    # Debian records a file under the path its package installed it to;
    # with /lib merged into /usr/lib the loader may name it either way.
    text = str(path)
    candidates = [text, text.removeprefix("/usr")] if text.startswith("/usr/") else [text, "/usr" + text]
    for candidate in candidates:
        result = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if result.returncode != 0:
            continue
        owners = {
            package.split(":")[0].strip()
            for line in result.stdout.splitlines()
            if not line.startswith("diversion ")
            for package in line.split(": ", 1)[0].split(",")
        }
        if len(owners) != 1:
            raise LicenceError(f"{path} belongs to several packages: {sorted(owners)}")
        return owners.pop()
    raise LicenceError(f"no Debian package owns {path}")


def package_version(package: str) -> str:
    return run("dpkg-query", "-W", "-f=${Version}", package)


def trace(unpacked_wheel: Path, system_files: dict[str, Path]) -> list[BundledLibrary]:
    bundled = []
    for copy in copied_libraries(unpacked_wheel):
        original_name = GRAFT_HASH.sub("", copy.name, count=1)
        system_path = system_files.get(original_name)
        if system_path is None:
            raise LicenceError(f"cannot tell which system library {copy.name} was copied from")
        package = owning_package(system_path)
        bundled.append(
            BundledLibrary(
                wheel_path=copy.relative_to(unpacked_wheel).as_posix(),
                system_path=system_path,
                package=package,
                version=package_version(package),
            )
        )
    return bundled


def copyright_file(package: str) -> Path:
    path = DOC_DIR / package / "copyright"
    if not path.is_file():
        raise LicenceError(f"package {package} has no copyright file at {path}")
    return path


def referenced_common_licenses(text: str) -> set[str]:
    # A reference often ends a sentence: "... in /usr/share/common-licenses/GPL-3."
    return {name.rstrip(".") for name in COMMON_LICENSE_REFERENCE.findall(text)}


def index_text(project: str, bundled: list[BundledLibrary], common: list[str]) -> str:
    lines = [
        f"Libraries bundled in the {project} wheel",
        "",
        f"{project}'s own code is under the BSD 3-Clause licence (../LICENSE).",
        "The shared libraries below were copied into the wheel from Debian",
        "packages, so that it needs no solver or linear-algebra libraries on the",
        "system. The licence of each is its Debian package's copyright file,",
        "shipped beside this index.",
    ]
    if common:
        lines += [
            "The licence texts those files refer to in /usr/share/common-licenses/",
            f"are shipped in common-licenses/: {', '.join(common)}.",
        ]
    lines.append("")
    for library in bundled:
        lines += [
            library.wheel_path,
            f"    copied from:    {library.system_path}",
            f"    Debian package: {library.package} {library.version}",
            f"    licence:        {library.licence_name}",
            "",
        ]
    return "\n".join(lines)


def add_licence_files(dist_info: Path, bundled: list[BundledLibrary]) -> list[str]:
    """Writes the licence files; returns their paths relative to licenses/."""
    licenses = dist_info / "licenses"
    target = licenses / "bundled"
    target.mkdir(parents=True, exist_ok=False)
    common: set[str] = set()
    for package in sorted({library.package for library in bundled}):
        source = copyright_file(package)
        shutil.copyfile(source, target / f"{package}.copyright")
        common |= referenced_common_licenses(source.read_text(encoding="utf-8", errors="replace"))
    if common:
        (target / "common-licenses").mkdir()
    for name in sorted(common):
        source = COMMON_LICENSES / name
        if not source.is_file():
            raise LicenceError(f"a copyright file refers to {source}, which does not exist")
        shutil.copyfile(source, target / "common-licenses" / name)
    project = dist_info.name.split("-")[0]
    (target / "INDEX.txt").write_text(index_text(project, bundled, sorted(common)), encoding="utf-8")
    return sorted(p.relative_to(licenses).as_posix() for p in target.rglob("*") if p.is_file())


def declare_licence_files(metadata: Path, names: list[str]) -> None:
    """Adds a License-File header for each name, after those already there."""
    headers, separator, body = metadata.read_text(encoding="utf-8").partition("\n\n")
    lines = headers.split("\n")
    declared = [i for i, line in enumerate(lines) if line.startswith("License-File:")]
    at = declared[-1] + 1 if declared else len(lines)
    lines[at:at] = [f"License-File: {name}" for name in names]
    metadata.write_text("\n".join(lines) + separator + body, encoding="utf-8")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--built", type=Path, required=True, help="the wheel as built, before auditwheel")
    parser.add_argument("--repaired", type=Path, required=True, help="the wheel auditwheel repaired")
    parser.add_argument("--out", type=Path, required=True, help="folder for the finished wheel")
    args = parser.parse_args()

    try:
        with tempfile.TemporaryDirectory() as scratch:
            scratch_path = Path(scratch)
            system_files = linked_system_files(args.built)
            repaired = unpack(args.repaired, scratch_path / "repaired")
            bundled = trace(repaired, system_files)
            if not bundled:
                raise LicenceError(f"{args.repaired.name} bundles no libraries; was it repaired?")
            (dist_info,) = repaired.glob("*.dist-info")
            declare_licence_files(dist_info / "METADATA", add_licence_files(dist_info, bundled))
            args.out.mkdir(parents=True, exist_ok=True)
            run(sys.executable, "-m", "wheel", "pack", "--dest-dir", str(args.out), str(repaired))
    except (LicenceError, subprocess.CalledProcessError) as error:
        detail = error.stderr if isinstance(error, subprocess.CalledProcessError) else ""
        print(f"wheel_licences: {error}\n{detail}", file=sys.stderr)
        return 1
    for library in bundled:
        print(f"  {library.wheel_path}  <-  {library.package} {library.version}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
