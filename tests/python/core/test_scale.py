"""Very large and very deep models: nothing walks the graph by recursion,
problems too large for Ipopt's 32-bit index are refused before anything is
allocated, and running out of memory is a MemoryError after which both
objects still work."""

import os
import subprocess
import sys
import textwrap

import pytest

from tuvex_finance import _core


def chain(length, start):
    """c, then node_i = node_{i-1} + c: every node depends on all before it."""
    g = _core._ComputationGraph()
    c = g.add_constant_node(start, "c", None, "Flow")
    last = c
    add = g.add_binary_formula
    for i in range(length):
        last = add("add", [last, c], "n")
    return g, c, last


def test_a_million_node_chain_computes_sorts_and_validates():
    n = 1_000_000
    g, c, last = chain(n, [1.0])
    assert g.node_count() == n + 1

    ledger = _core._Ledger()
    g.compute([last], ledger, None)
    assert ledger.get_value(last) == [n + 1.0]

    order = g.topological_order()
    assert order[0] == c and order[1:] == list(range(1, n + 1))
    assert g.validate() is None

    # Invalidating the root walks the whole chain down again.
    g.update_constant_node(c, [2.0])
    g.compute([last], ledger, [c])
    assert ledger.get_value(last) == [2.0 * (n + 1)]
    assert ledger.get_value(n // 2) == [2.0 * (n // 2 + 1)]


def test_a_ten_thousand_deep_chain_traces():
    depth = 10_000
    g, c, last = chain(depth, [1.0, 2.0])
    ledger = _core._Ledger()
    g.compute([last], ledger, None)
    report = g.trace_node(last, ledger)
    lines = report.split("\n")
    # Header and rule, one line per formula, the constant once in full at
    # the bottom and a back-reference to it from every formula.
    assert len(lines) == 2 + depth + 1 + depth + 1 and lines[-1] == ""
    assert lines[2] == f"[L1] n[{depth + 1}.000, ...] = n[{depth}.000, ...] + c[1.000, ...]"
    bottom = "|  " * (depth - 1) + "|--" + f"[L{depth + 1}] c[1.000, ...] -> Var([1.000, ...])"
    assert lines[2 + depth] == bottom
    assert lines[-2] == f"`---> (Ref to L{depth + 1})"


TOO_LARGE = "Solver configuration error: problem too large: "


@pytest.mark.parametrize("variables, constraints, periods, message", [
    (46341, 1, 46341, "46341 solver variables over 46341 periods make 2147488281 variables, "
                      "more than Ipopt's index allows"),
    (1, 46341, 46341, "46341 constraints over 46341 periods make 2147488281 constraint rows, "
                      "more than Ipopt's index allows"),
])
def test_a_problem_beyond_ipopts_index_is_refused(graph, variables, constraints, periods, message):
    """46341 squared is just above 2**31 - 1; a dense Jacobian that size
    would also need tens of GiB."""
    series = graph.add_constant_node([1.0] * periods, "series", None, None)
    xs = [graph.add_solver_variable(f"x{i}") for i in range(variables)]
    for i in range(constraints):
        graph.must_equal(xs[i % variables], series, f"match {i}")
    for x in xs[constraints:]:
        graph.must_equal(x, x, "free")  # every variable in some constraint
    count = graph.node_count()
    with pytest.raises(ValueError) as raised:
        graph.solve()
    assert str(raised.value) == TOO_LARGE + message

    # Still usable.
    assert graph.node_count() == count
    graph.update_constant_node(series, [1.0, 2.0, 3.0])


def test_only_declared_jacobian_entries_count_against_the_index(graph):
    """46341 periods would make 46341 squared, above 2**31 - 1, entries in a
    dense Jacobian; each period reads only its own, so the model solves."""
    periods = 46341
    series = graph.add_constant_node([float(t % 7) for t in range(periods)], "series", None, None)
    x = graph.add_solver_variable("x")
    graph.must_equal(x, series, "match")
    solved = graph.solve().get_value(x)
    assert solved[:8] == pytest.approx([0, 1, 2, 3, 4, 5, 6, 0], abs=1e-6)
    assert len(solved) == periods


# Runs in a child whose address space is capped a little above what it uses,
# so that converting a large sequence runs out of memory after a fraction of
# a second without ever taking more than that from the machine.
OUT_OF_MEMORY = textwrap.dedent("""
    import resource
    from tuvex_finance import _core

    g = _core._ComputationGraph()
    c = g.add_constant_node([1.0, 2.0], "c", None, None)
    s = g.add_binary_formula("add", [c, c], "s")
    ledger = _core._Ledger()
    g.compute([s], ledger, None)
    # A buffer of 1 Gi zero bytes (floats, or node id 0), read directly and
    # so needing 4 to 8 GiB at once; and a sequence read element by element,
    # whose conversion grows until it runs out.
    bigs = (bytes(1 << 30), range(64 << 20))

    def used_bytes():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * resource.getpagesize()

    limit = used_bytes() + (256 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    calls = {
        "add_constant_node": lambda big: g.add_constant_node(big, "x", None, None),
        "update_constant_node": lambda big: g.update_constant_node(c, big),
        "add_binary_formula": lambda big: g.add_binary_formula("add", big, "x"),
        "compute targets": lambda big: g.compute(big, ledger, None),
        "compute changed_inputs": lambda big: g.compute([s], ledger, big),
    }
    for (name, call), big in ((item, big) for big in bigs for item in calls.items()):
        name = f"{name} ({type(big).__name__})"
        try:
            call(big)
        except MemoryError:
            pass
        else:
            raise SystemExit(name + ": no MemoryError")
        assert g.node_count() == 2, name
        assert g.topological_order() == [0, 1], name
        assert ledger.get_value(s) == [2.0, 4.0], name
        # Both objects were released: writing to each works.
        g.set_node_name(s, "sum")
        g.compute([s], ledger, [c])
        assert ledger.get_value(s) == [2.0, 4.0], name
    print("usable")
""")


@pytest.mark.skipif(bool(os.environ.get("TUVEX_SANITIZED")),
                    reason="the sanitizer reserves its shadow memory in the address space")
def test_running_out_of_memory_is_a_memory_error_and_leaves_both_objects_usable(tmp_path):
    # Run elsewhere than the checkout, whose package folder has no module.
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True,
                          text=True, timeout=120, cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "usable\n", "")
