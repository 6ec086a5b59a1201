"""Fixtures for the tests of the distributable packages. These tests are not
part of the normal run: scripts/build-wheel.sh runs them on what it built,
and they can be rerun on what it put into dist/ with

    .venv/bin/pytest -q tests/wheel --wheel dist/*.whl --sdist dist/*.tar.gz
"""

import email.parser
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest


def pytest_addoption(parser):
    parser.addoption("--wheel", type=Path, help="the repaired wheel to test")
    parser.addoption("--sdist", type=Path, help="the sdist to test")


def given_file(config, option):
    path = config.getoption(option)
    if path is None:
        pytest.fail(f"no {option} given: these tests run through scripts/build-wheel.sh", pytrace=False)
    if not path.is_file():
        pytest.fail(f"{option} {path} does not exist", pytrace=False)
    return path.resolve()


@pytest.fixture(scope="session")
def wheel_path(pytestconfig):
    return given_file(pytestconfig, "--wheel")


@pytest.fixture(scope="session")
def sdist_path(pytestconfig):
    return given_file(pytestconfig, "--sdist")


@pytest.fixture(scope="session")
def wheel_zip(wheel_path):
    with zipfile.ZipFile(wheel_path) as archive:
        yield archive


@pytest.fixture(scope="session")
def dist_info(wheel_zip):
    (name,) = {n.split("/")[0] for n in wheel_zip.namelist() if n.split("/")[0].endswith(".dist-info")}
    return name


@pytest.fixture(scope="session")
def metadata(wheel_zip, dist_info):
    return email.parser.Parser().parsestr(wheel_zip.read(f"{dist_info}/METADATA").decode())


@pytest.fixture(scope="session")
def platform_tag(wheel_path):
    return wheel_path.stem.split("-")[-1]


@pytest.fixture(scope="session")
def fresh_venv(tmp_path_factory, wheel_path):
    """A new virtual environment with the wheel installed as a user would,
    dependencies included. Yields its interpreter."""
    venv = tmp_path_factory.mktemp("fresh-venv")
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", str(wheel_path)],
                   check=True)
    return python


@pytest.fixture(scope="session")
def site_packages(fresh_venv):
    out = subprocess.run([str(fresh_venv), "-I", "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                         check=True, capture_output=True, text=True).stdout
    return Path(out.strip())


@pytest.fixture(scope="session")
def installed_files(site_packages, wheel_zip):
    """Every file the wheel installed, as a real path."""
    return {(site_packages / name).resolve() for name in wheel_zip.namelist() if not name.endswith("/")}


@pytest.fixture(scope="session")
def bundled_libraries(site_packages, wheel_zip):
    """The libraries auditwheel copied into the wheel, where they were installed."""
    names = [n for n in wheel_zip.namelist() if n.split("/")[0].endswith(".libs") and not n.endswith("/")]
    return sorted((site_packages / n).resolve() for n in names)
