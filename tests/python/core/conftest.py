import pytest

from tuvex_finance import _core


@pytest.fixture
def graph():
    return _core._ComputationGraph()


@pytest.fixture
def price_volume_cost():
    """Price [10, 12] * Volume [5] - Cost [20, 20], ids 0..4."""
    g = _core._ComputationGraph()
    price = g.add_constant_node([10, 12], "Price", "USD/item", "Flow")
    volume = g.add_constant_node([5], "Volume", "item", "Flow")
    revenue = g.add_binary_formula("multiply", [price, volume], "Revenue")
    cost = g.add_constant_node([20, 20], "Cost", "USD", "Flow")
    profit = g.add_binary_formula("subtract", [revenue, cost], "Profit")
    return g, dict(price=price, volume=volume, revenue=revenue, cost=cost, profit=profit)
