"""The main job: a small financial model that uses everything the core can do.

A product line (price x volume - cost) with declared units and stock/flow
types, and a loan whose interest depends on the closing balance it helps to
determine: a circular reference that the solver resolves.
"""

from tuvex_finance import _core

PERIODS = 6


def build_profit_model(g):
    price = g.add_constant_node([10.0, 12.0, 12.5, 13.0, 13.0, 14.0], "Price", "USD/item", "Flow")
    volume = g.add_constant_node([500, 520, 560, 580, 600, 640], "Volume", "item", "Flow")
    revenue = g.add_binary_formula("multiply", [price, volume], "Revenue")
    g.set_node_metadata(revenue, "USD", "Flow")
    cost = g.add_constant_node([3000.0] * PERIODS, "Cost", "USD", "Flow")
    profit = g.add_binary_formula("subtract", [revenue, cost], "Profit")
    g.set_node_metadata(profit, "USD", "Flow")
    return price, profit


def build_loan(g, rate, repayment, initial):
    """Closing = opening + interest - repayment, where interest is charged on
    the average of the opening and closing balances."""
    opening_debt = g.add_constant_node([initial], "Initial debt", "USD", None)
    rate_node = g.add_constant_node([rate], "Interest rate", "", None)
    half = g.add_constant_node([0.5], "Half", "", None)
    repay = g.add_constant_node([repayment] * PERIODS, "Repayment", "USD", None)

    closing = g.add_solver_variable("Closing debt")
    g.set_node_metadata(closing, "USD", None)
    opening = g.add_formula_previous_value(closing, opening_debt, 1, "Opening debt")
    total = g.add_binary_formula("add", [opening, closing], "Opening + closing")
    average = g.add_binary_formula("multiply", [total, half], "Average debt")
    interest = g.add_binary_formula("multiply", [average, rate_node], "Interest")
    grown = g.add_binary_formula("add", [opening, interest], "Debt plus interest")
    closing_formula = g.add_binary_formula("subtract", [grown, repay], "Closing debt (formula)")
    g.must_equal(closing, closing_formula, "closing balance")
    return closing, interest


def closed_form_closing(rate, repayment, initial):
    balances, opening = [], initial
    for _ in range(PERIODS):
        closing = (opening * (1 + rate / 2) - repayment) / (1 - rate / 2)
        balances.append(closing)
        opening = closing
    return balances


def main():
    g = _core._ComputationGraph()
    price, profit = build_profit_model(g)
    rate, repayment, initial = 0.05, 150.0, 1000.0
    closing, interest = build_loan(g, rate, repayment, initial)
    print(f"tuvex_finance core {_core.rust_core_version()}: {g.node_count()} nodes")
    print("topological order:", g.topological_order())

    ledger = _core._Ledger()
    g.compute([profit], ledger, None)
    print("\nProfit per period:", ledger.get_value(profit))

    g.update_constant_node(price, [11.0, 12.0, 12.5, 13.0, 13.0, 14.0])
    g.compute([profit], ledger, [price])
    print("Profit after a price change:", ledger.get_value(profit))

    g.validate()
    print("\nUnits and stock/flow types: valid")
    print()
    print(g.trace_node(profit, ledger))

    solved = g.solve()
    balances = solved.get_value(closing)
    expected = closed_form_closing(rate, repayment, initial)
    print("Closing debt (solved):     ", [round(v, 6) for v in balances])
    print("Closing debt (closed form):", [round(v, 6) for v in expected])
    assert all(abs(a - b) < 1e-6 for a, b in zip(balances, expected))
    print("Interest:", [round(v, 6) for v in solved.get_value(interest)])
    print()
    print(g.trace_node(closing, solved))

    # A model error is reported, not raised as a crash: declare a wrong type.
    g.set_node_metadata(profit, None, "Stock")
    try:
        g.validate()
    except ValueError as error:
        print(error)


if __name__ == "__main__":
    main()
