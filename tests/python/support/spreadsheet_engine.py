"""Recalculating workbooks with LibreOffice in headless mode.

LibreOffice recalculates an .xlsx on load only when its profile says so, so
every run gets a private profile whose settings ask for it ("always
recalculate" for files from other programs). One call converts a batch of
workbooks; the converted copies hold the values LibreOffice computed.
"""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import openpyxl

PROFILE_SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema"
           xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="ODFRecalcMode" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
"""

UNAVAILABLE = ("LibreOffice (soffice) is not installed; scripts/run-tests.sh installs Debian's "
               "libreoffice-calc-nogui, which failed or was skipped on this machine")


def soffice() -> str | None:
    return shutil.which("soffice")


def recalculate(workbooks: list[Path], directory: Path) -> dict[Path, Path]:
    """Open every workbook in LibreOffice, recalculating it, and save it
    again as .xlsx in ``directory``; returns the recalculated copy of each."""
    program = soffice()
    assert program is not None, UNAVAILABLE
    profile = directory / "profile"
    (profile / "user").mkdir(parents=True, exist_ok=True)
    (profile / "user" / "registrymodifications.xcu").write_text(PROFILE_SETTINGS)
    out = directory / "recalculated"
    out.mkdir(exist_ok=True)
    completed = subprocess.run(
        [program, "--headless", "--norestore", "--nolockcheck", f"-env:UserInstallation={profile.as_uri()}",
         "--convert-to", "xlsx", "--outdir", str(out), *map(str, workbooks)],
        capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    copies = {workbook: out / workbook.name for workbook in workbooks}
    missing = [str(workbook) for workbook, copy in copies.items() if not copy.exists()]
    assert not missing, f"LibreOffice did not convert {missing}: {completed.stdout}\n{completed.stderr}"
    return copies


def sheet_rows(path: Path, sheet: str) -> dict[str, list[object]]:
    """The rows of a sheet by the name in their first column: the cached
    values after the label columns."""
    workbook = openpyxl.load_workbook(path, read_only=True, data_only=True)
    try:
        rows = list(workbook[sheet].iter_rows(values_only=True))
    finally:
        workbook.close()
    header = rows[0]
    periods = sum(1 for cell in header[4:] if cell is not None)
    return {str(row[0]): list(row[4:4 + periods]) for row in rows[1:] if row and row[0] is not None}
