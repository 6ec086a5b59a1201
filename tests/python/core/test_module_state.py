"""Each import of the compiled module keeps its own types: a re-import (after
removal from sys.modules) never mixes its objects with the first import's."""

import subprocess
import sys

SCRIPT = """
import importlib, sys
first = importlib.import_module("tuvex_finance._core")
del sys.modules["tuvex_finance._core"]
second = importlib.import_module("tuvex_finance._core")
assert first is not second and first._Ledger is not second._Ledger

for core in (first, second):
    graph = core._ComputationGraph()
    node = graph.add_constant_node([2.0], "c", None, None)
    ledger = core._Ledger()
    graph.compute([node], ledger, None)
    assert ledger.get_value(node) == [2.0]
    assert type(graph.solve()) is core._Ledger

other = {first: second, second: first}
for core in (first, second):
    graph = core._ComputationGraph()
    node = graph.add_constant_node([2.0], "c", None, None)
    try:
        graph.compute([node], other[core]._Ledger(), None)
    except TypeError as error:
        assert str(error) == "argument 'ledger': expected _Ledger, got tuvex_finance._core._Ledger"
    else:
        raise AssertionError("a ledger of the other import was taken")
print("ok")
"""


def test_a_reimport_keeps_its_own_types():
    # In a child process: the re-import must not disturb the module the rest
    # of the test session uses.
    result = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"

