"""The README's snippets and the main job run as a user runs them: from the
repository root, with the installed package."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

from support.paths import ROOT

SNIPPETS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.DOTALL)


def test_the_readme_has_snippets():
    assert len(SNIPPETS) >= 3


@pytest.mark.parametrize("snippet", SNIPPETS, ids=[f"snippet{i}" for i in range(len(SNIPPETS))])
def test_a_readme_snippet_runs_from_the_repository_root(snippet):
    run = subprocess.run([sys.executable, "-c", snippet], cwd=ROOT, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr


def test_the_core_imports_from_the_repository_root():
    run = subprocess.run([sys.executable, "-c", "from tuvex_finance import _core; print(_core.__file__)"],
                         cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert not Path(run.stdout.strip()).is_relative_to(ROOT / "python")
