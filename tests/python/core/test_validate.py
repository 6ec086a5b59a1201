"""validate(): every unit and stock/flow violation of a model in one ValueError."""

import pytest

from tuvex_finance import _core


def report(*errors):
    return f"Validation failed with {len(errors)} error(s):\n- " + "\n- ".join(errors)


def constant(g, name, unit=None, temporal_type=None):
    return g.add_constant_node([1.0], name, unit, temporal_type)


def test_an_empty_graph_and_a_graph_of_constants_are_valid(graph):
    assert graph.validate() is None
    constant(graph, "a", "m^", "Stock")
    graph.add_solver_variable("x")
    assert graph.validate() is None


def test_the_typical_model_is_valid(price_volume_cost):
    g, ids = price_volume_cost
    g.set_node_metadata(ids["revenue"], "USD", "Flow")
    g.set_node_metadata(ids["profit"], "USD", "Flow")
    assert g.validate() is None


def declared(g, node, unit=None, temporal_type=None):
    g.set_node_metadata(node, unit, temporal_type)
    return node


CASES = [
    pytest.param(
        lambda g: declared(g, g.add_binary_formula("add", [constant(g, "s", "USD", "Stock"), constant(g, "f", "USD", "Flow")], "name"), None, "Flow"),
        ["Node 'name': Verification Error: Declared temporal type 'Flow' does not match inferred type 'Stock'."],
        id="stock-plus-flow-declared-flow"),
    pytest.param(
        lambda g: declared(g, g.add_binary_formula("multiply", [constant(g, "a", None, "Stock"), constant(g, "b", None, "Stock")], "revenue"), None, "Stock"),
        ["Node 'revenue': Temporal Error: Multiplication or division involving 'Stock' types is not supported.",
         "Node 'revenue': Verification Error: Declared temporal type 'Stock' does not match inferred type 'None'."],
        id="rule-error-then-verification"),
    pytest.param(
        lambda g: declared(g, g.add_binary_formula("add", [constant(g, "a", "USD"), constant(g, "b", "EUR")], "total"), "USD"),
        ["Node 'total': Unit Mismatch: Addition/subtraction requires all units to be identical.",
         "Node 'total': Verification Error: Declared unit 'USD' does not match inferred unit 'None'."],
        id="unit-mismatch-then-verification"),
    pytest.param(
        lambda g: declared(g, g.add_binary_formula("divide", [constant(g, "a", "m"), constant(g, "b", "m")], "ratio"), "1"),
        ["Node 'ratio': Verification Error: Declared unit '1' does not match inferred unit ''."],
        id="dimensionless-is-the-empty-text"),
    pytest.param(
        lambda g: declared(g, g.add_binary_formula("add", [constant(g, "a", "USD", "Stock"), constant(g, "b", "EUR", "Stock")], "all"), "USD", "Stock"),
        ["Node 'all': Temporal Error: Addition or subtraction of more than one 'Stock' type is ambiguous and not permitted.",
         "Node 'all': Unit Mismatch: Addition/subtraction requires all units to be identical.",
         "Node 'all': Verification Error: Declared temporal type 'Stock' does not match inferred type 'None'.",
         "Node 'all': Verification Error: Declared unit 'USD' does not match inferred unit 'None'."],
        id="four-errors-in-order"),
    pytest.param(
        lambda g: g.add_binary_formula("add", [declared(g, g.add_binary_formula("multiply", [constant(g, "p", "USD/item"), constant(g, "v", "item")], "rev"), "EUR"), constant(g, "c", "EUR")], "child"),
        ["Node 'rev': Verification Error: Declared unit 'EUR' does not match inferred unit 'USD'.",
         "Node 'child': Unit Mismatch: Addition/subtraction requires all units to be identical."],
        id="inferred-not-declared-passes-on"),
    pytest.param(
        lambda g: declared(g, g.add_formula_previous_value(constant(g, "m", "m / s", "Stock"), constant(g, "d", "USD", "Flow"), 1, "lagged"), "m/s", "Stock"),
        ["Node 'lagged': Verification Error: Declared unit 'm/s' does not match inferred unit 'm / s'."],
        id="previous-value-keeps-main-unit-text"),
]


@pytest.mark.parametrize("build, errors", CASES)
def test_violations_are_reported_in_order(graph, build, errors):
    build(graph)
    with pytest.raises(ValueError) as raised:
        graph.validate()
    assert str(raised.value) == report(*errors)


def test_errors_come_in_topological_order_and_never_accumulate(graph):
    a = constant(graph, "a", None, "Stock")
    first = graph.add_binary_formula("multiply", [a, a], "first")
    second = graph.add_binary_formula("divide", [a, a], "second")
    graph.add_binary_formula("add", [first, second], "quiet")
    message = report(
        "Node 'second': Temporal Error: Multiplication or division involving 'Stock' types is not supported.",
        "Node 'first': Temporal Error: Multiplication or division involving 'Stock' types is not supported.")
    assert graph.topological_order() == [0, 2, 1, 3]
    for _ in range(2):
        with pytest.raises(ValueError) as raised:
            graph.validate()
        assert str(raised.value) == message


def test_a_cycle_is_the_only_error(graph):
    a = constant(graph, "a", "USD", "Stock")
    b = constant(graph, "b", "EUR", "Stock")
    graph.add_binary_formula("add", [a, b], "bad")
    graph.add_binary_formula("add", [a, 3], "loop")
    with pytest.raises(ValueError) as raised:
        graph.validate()
    assert str(raised.value) == report("Node 'id:3': Structural Error: Graph contains a cycle. Node 3 depends on itself.")


def test_validate_changes_nothing(graph):
    a = constant(graph, "a", "USD", "Flow")
    b = constant(graph, "b", "USD", "Flow")
    total = graph.add_binary_formula("add", [a, b], "total")
    assert graph.validate() is None
    assert graph.set_node_metadata(total, None, None) == (None, None)
    assert graph.topological_order() == [1, 0, 2]


def test_validate_is_refused_while_the_graph_is_written(graph):
    errors = []

    class Calls:
        def __float__(self):
            try:
                graph.validate()
            except RuntimeError as error:
                errors.append(str(error))
            return 1.0

    graph.add_constant_node([Calls()], "c", None, None)
    assert errors == ["Already mutably borrowed"]
