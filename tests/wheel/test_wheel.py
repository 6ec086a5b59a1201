"""The distributable packages: the repaired wheel installs and solves where
the system has no Ipopt, links nothing beyond the manylinux baseline, ships
the licences of what it bundles and a consistent RECORD; the sdist holds the
sources of the same module."""

import base64
import csv
import hashlib
import importlib.resources
import io
import json
import re
import subprocess
import sys
import tarfile
import tomllib
from pathlib import Path

import pytest

from system_libraries import find_hidden_libraries, loader_cache, run_with_files_hidden, system_file_of

ROOT = Path(__file__).resolve().parents[2]
PROBE = Path(__file__).with_name("solve_probe.py")
# What the wheel must carry, by the Debian package names of this platform.
SOLVER_STACK = ["ipopt", "mumps", "blas", "lapack", "gfortran", "quadmath"]


def auditwheel_report(wheel):
    out = subprocess.run([sys.executable, "-m", "auditwheel", "show", "--json", str(wheel)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def manylinux_baseline(platform_tag):
    """The libraries the manylinux policy of this tag lets a wheel take from
    the system, as auditwheel defines them."""
    policy_name = re.match(r"(manylinux_\d+_\d+)_", platform_tag).group(1)
    policies = json.loads(
        importlib.resources.files("auditwheel.policy").joinpath("manylinux-policy.json").read_text())
    (policy,) = [p for p in policies if p["name"] == policy_name]
    return set(policy["lib_whitelist"])


def is_elf(path):
    with path.open("rb") as f:
        return f.read(4) == b"\x7fELF"


def run_probe(python, *libraries):
    result = subprocess.run([str(python), "-I", str(PROBE), *libraries], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def closed_form_loan():
    from solve_probe import OPENING_DEBT, RATE, REPAYMENT

    closing, interest, opening = [], [], OPENING_DEBT
    for paid in REPAYMENT:
        c = (opening * (1 + RATE / 2) - paid) / (1 - RATE / 2)
        closing.append(c)
        interest.append(RATE * (opening + c) / 2)
        opening = c
    return closing, interest


def licence_index(wheel_zip, dist_info):
    """{library in the wheel: licence file name}, from the bundled index."""
    text = wheel_zip.read(f"{dist_info}/licenses/bundled/INDEX.txt").decode()
    return dict(re.findall(r"^(\S+\.libs/\S+)\n(?:    .*\n)*?    licence: +(\S+)$", text, re.MULTILINE))


@pytest.fixture(scope="session")
def hidden(bundled_libraries, fresh_venv):
    return find_hidden_libraries(bundled_libraries, fresh_venv)


# -- the wheel is self-contained --------------------------------------------------------

def test_auditwheel_finds_no_library_outside_the_wheel(wheel_path, platform_tag):
    report = auditwheel_report(wheel_path)
    assert platform_tag.startswith("manylinux_")
    assert report["overall_tag"] == platform_tag
    assert report["external_libs"] == {}


def test_every_binary_links_only_the_wheel_and_the_manylinux_baseline(installed_files, platform_tag):
    baseline = manylinux_baseline(platform_tag)
    binaries = [f for f in installed_files if is_elf(f)]
    outside = []
    for binary in binaries:
        for line in subprocess.run(["ldd", str(binary)], check=True, capture_output=True,
                                   text=True).stdout.splitlines():
            name, _, target = line.strip().partition(" => ")
            if not target:
                continue  # the vDSO and the program interpreter, which ldd lists without "=>"
            path = target.rsplit(" (", 1)[0]
            if Path(path).resolve() not in installed_files and name not in baseline:
                outside.append(f"{binary.name}: {line.strip()}")
    assert len(binaries) > 1
    assert outside == []


def test_the_wheel_bundles_the_solver_stack(bundled_libraries):
    names = " ".join(library.name for library in bundled_libraries)
    assert [part for part in SOLVER_STACK if f"lib{part}" not in names] == []


# -- licences and metadata --------------------------------------------------------------

def test_every_bundled_library_has_its_licence(wheel_zip, dist_info, bundled_libraries, site_packages):
    index = licence_index(wheel_zip, dist_info)
    in_wheel = {library.relative_to(site_packages).as_posix() for library in bundled_libraries}
    assert set(index) == in_wheel
    for licence in set(index.values()):
        assert len(wheel_zip.read(f"{dist_info}/licenses/bundled/{licence}")) > 0


def test_every_package_auditwheel_recorded_is_licensed(wheel_zip, dist_info):
    """auditwheel's own bill of materials misses a package when dpkg knows
    its file only by the other side of the /lib to /usr/lib merge (libbz2,
    liblzma here), so it is a floor, not the whole list."""
    sbom_name = f"{dist_info}/sboms/auditwheel.cdx.json"
    if sbom_name not in wheel_zip.namelist():
        pytest.skip("this auditwheel writes no bill of materials")
    sbom = json.loads(wheel_zip.read(sbom_name))
    recorded = {c["name"] for c in sbom["components"] if c.get("purl", "").startswith("pkg:deb/")}
    licensed = {Path(name).stem for name in licence_index(wheel_zip, dist_info).values()}
    assert recorded <= licensed
    assert [part for part in SOLVER_STACK if not any(part in package for package in licensed)] == []


def test_the_metadata_declares_the_project_licence_and_every_licence_file(wheel_zip, dist_info, metadata):
    prefix = f"{dist_info}/licenses/"
    shipped = {n.removeprefix(prefix) for n in wheel_zip.namelist() if n.startswith(prefix) and not n.endswith("/")}
    assert set(metadata.get_all("License-File")) == shipped
    assert metadata["License-Expression"] == "BSD-3-Clause"
    assert wheel_zip.read(f"{prefix}LICENSE").decode().startswith("BSD 3-Clause License\n")
    assert wheel_zip.read(f"{prefix}LICENSE") == (ROOT / "LICENSE").read_bytes()


def test_record_lists_every_file_with_its_hash_and_size(wheel_zip, dist_info):
    record_name = f"{dist_info}/RECORD"
    rows = list(csv.reader(io.StringIO(wheel_zip.read(record_name).decode())))
    files = {n for n in wheel_zip.namelist() if not n.endswith("/")}
    assert {row[0] for row in rows} == files
    for path, digest, size in rows:
        if path == record_name:
            assert digest == size == ""
            continue
        data = wheel_zip.read(path)
        expected = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert (digest, int(size)) == (expected, len(data)), path


def test_metadata_version_is_the_cores_and_names_python_and_extras(metadata, fresh_venv):
    installed = subprocess.run(
        [str(fresh_venv), "-I", "-c",
         "import importlib.metadata as m, tuvex_finance._core as c; print(m.version('tuvex_finance'), c.rust_core_version())"],
        check=True, capture_output=True, text=True).stdout.split()
    assert installed == [metadata["Version"], metadata["Version"]]
    assert metadata["Version"] == "0.2.1"
    assert metadata["Name"] == "tuvex_finance"
    assert metadata["Summary"]
    assert metadata["Requires-Python"] == ">=3.11"
    assert {"Programming Language :: Python :: 3.11", "Operating System :: POSIX :: Linux"} <= set(
        metadata.get_all("Classifier"))
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert set(metadata.get_all("Provides-Extra") or []) == set(project.get("optional-dependencies", {}))


# -- the sdist --------------------------------------------------------------------------

def test_the_sdist_holds_the_sources_and_no_build_output(sdist_path, metadata):
    with tarfile.open(sdist_path) as sdist:
        members = {m.name: m for m in sdist.getmembers() if m.isfile()}
        (top,) = {name.split("/")[0] for name in members}
        assert top == f"tuvex_finance-{metadata['Version']}"
        relative = {name.split("/", 1)[1] for name in members}
        assert {"pyproject.toml", "CMakeLists.txt", "LICENSE", "PKG-INFO", "src/graph_ffi/module.cpp"} <= relative
        assert [n for n in relative if re.match(r"(\.ci|\.git|\.venv|build|dist)/", n)] == []
        assert [n for n in relative if n.endswith((".so", ".whl", ".tar.gz"))] == []
        pkg_info = sdist.extractfile(members[f"{top}/PKG-INFO"]).read().decode()
    assert f"\nVersion: {metadata['Version']}\n" in pkg_info
    assert "\nLicense-Expression: BSD-3-Clause\n" in pkg_info


def test_the_wheels_python_files_are_the_sdists(sdist_path, wheel_zip):
    """The package's own files in the wheel, beside the compiled core, came
    from the sdist, wherever the sdist keeps the package."""
    package_files = [n for n in wheel_zip.namelist()
                     if n.startswith("tuvex_finance/") and n.endswith((".py", ".pyi", "py.typed"))]
    with tarfile.open(sdist_path) as sdist:
        sources = {m.name: m for m in sdist.getmembers() if m.isfile()}
        for name in package_files:
            copies = [sdist.extractfile(m).read() for n, m in sources.items() if n.endswith("/" + name)]
            assert wheel_zip.read(name) in copies, name
    assert "tuvex_finance/__init__.py" in package_files


# -- it works where Ipopt is absent -----------------------------------------------------

def test_the_system_copies_are_there_to_hide(hidden, bundled_libraries, fresh_venv):
    """Outside the namespace the system's libraries load, so that their
    failure inside it proves the covering."""
    assert any("ipopt" in p for p in hidden.packages) and any("mumps" in p for p in hidden.packages)
    assert any(name.startswith("libipopt.so") for name in hidden.names)
    cache = loader_cache()
    originals = [str(system_file_of(copy, cache)) for copy in bundled_libraries]
    assert run_probe(fresh_venv, *originals)["load_errors"] == dict.fromkeys(originals)


def test_the_wheel_solves_with_the_system_libraries_hidden(hidden, fresh_venv, site_packages, bundled_libraries,
                                                           tmp_path):
    attempts = [*hidden.names, *map(str, hidden.files)]
    result = run_with_files_hidden(hidden.files, [fresh_venv, "-I", PROBE, *attempts], tmp_path / "empty")
    assert result.returncode == 0, result.stderr
    probe = json.loads(result.stdout)

    loaded_anyway = [name for name, error in probe["load_errors"].items() if error is None]
    assert loaded_anyway == []
    assert set(probe["load_errors"]) == set(attempts)

    closing, interest = closed_form_loan()
    assert probe["closing"] == pytest.approx(closing, abs=1e-6)
    assert probe["interest"] == pytest.approx(interest, abs=1e-6)
    assert probe["core_version"] == "0.2.1"
    assert Path(probe["core_file"]).is_relative_to(site_packages)

    mapped = {Path(p) for p in probe["mapped"]}
    assert set(bundled_libraries) <= mapped
    assert mapped.isdisjoint(hidden.files)
