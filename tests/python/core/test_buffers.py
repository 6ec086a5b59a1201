"""Objects that export a buffer (numpy arrays, array.array, memoryview, bytes)
are taken straight from their memory, with exactly the results, errors and
texts of the list their tolist() gives."""

import array
import struct

import pytest

from tuvex_finance import _core

np = pytest.importorskip("numpy")


def bits(values):
    """Values compared bit for bit (NaN payloads and -0.0 included)."""
    return None if values is None else [struct.pack("<d", v) for v in values]


def outcome(call):
    try:
        return ("ok", call())
    except Exception as error:  # the comparison is the point
        return (type(error), str(error))


def small_graph():
    g = _core._ComputationGraph()
    g.add_constant_node([1.0, 2.0], "a", None, None)
    g.add_constant_node([10.0], "b", None, None)
    g.add_binary_formula("add", [0, 1], "sum")
    return g


# What each sequence parameter does with a sequence: the observable result.
def as_value(sequence):
    g = small_graph()
    node = g.add_constant_node(sequence, "c", None, None)
    ledger = _core._Ledger()
    g.compute([node], ledger, None)
    return bits(ledger.get_value(node))


def as_new_value(sequence):
    g = small_graph()
    g.update_constant_node(0, sequence)
    ledger = _core._Ledger()
    g.compute([2], ledger, None)
    return bits(ledger.get_value(0)), bits(ledger.get_value(2))


def as_parents(sequence):
    g = small_graph()
    node = g.add_binary_formula("multiply", sequence, "m")
    return node, g.node_count(), g.topological_order()


def as_targets(sequence):
    g = small_graph()
    ledger = _core._Ledger()
    g.compute(sequence, ledger, None)
    return [bits(ledger.get_value(n)) for n in range(3)]


def as_changed_inputs(sequence):
    g = small_graph()
    ledger = _core._Ledger()
    g.compute([2], ledger, None)
    g.update_constant_node(0, [5.0])
    g.update_constant_node(1, [7.0])
    g.compute([2], ledger, sequence)
    return [bits(ledger.get_value(n)) for n in range(3)]


VALUE_USES = [as_value, as_new_value]
ID_USES = [as_parents, as_targets, as_changed_inputs]

nan_payload = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_0000_0123))[0]

VALUE_BUFFERS = {
    "float64": lambda: np.array([1.5, -2.25, 3.0]),
    "float64 specials": lambda: np.array([np.nan, nan_payload, -0.0, np.inf, -np.inf, 5e-324]),
    "float32": lambda: np.array([0.1, 1e30, -2.5], dtype=np.float32),
    "float16 (read through tolist)": lambda: np.array([0.1, 2.0], dtype=np.float16),
    "big-endian float64 (through tolist)": lambda: np.array([1.25, 3.5], dtype=">f8"),
    "int64 beyond 2**53": lambda: np.array([2**53 + 1, -(2**63), 2**63 - 1], dtype=np.int64),
    "uint64 at the top": lambda: np.array([2**64 - 1, 0], dtype=np.uint64),
    "int8": lambda: np.array([-128, 127], dtype=np.int8),
    "bool": lambda: np.array([True, False, True]),
    "empty": lambda: np.array([], dtype=np.float64),
    "every other element": lambda: np.arange(10, dtype=np.float64)[::2],
    "reversed": lambda: np.arange(4, dtype=np.float64)[::-1],
    "column of a 2-D array": lambda: np.arange(12, dtype=np.float64).reshape(3, 4)[:, 1],
    "2-D": lambda: np.zeros((2, 3)),
    "2-D without rows": lambda: np.zeros((0, 3)),
    "2-D with empty rows": lambda: np.zeros((3, 0)),
    "complex": lambda: np.array([1 + 2j]),
    "objects": lambda: np.array([1.0, "x"], dtype=object),
    "datetimes (no buffer)": lambda: np.array(["2020-01-01"], dtype="M8[D]"),
    "memoryview of float64": lambda: memoryview(np.array([4.0, 5.0])),
    "memoryview cast to bytes": lambda: memoryview(np.array([1.0])).cast("B"),
    "2-D memoryview": lambda: memoryview(np.zeros((2, 2))),
    "array.array of doubles": lambda: array.array("d", [1.0, 2.0]),
    "array.array of signed longs": lambda: array.array("q", [-5, 2**62]),
    "array.array of floats": lambda: array.array("f", [0.1]),
    "bytes": lambda: b"\x01\xff",
    "bytearray": lambda: bytearray(b"\x00\x07"),
}

ID_BUFFERS = {
    "int64": lambda: np.array([0, 1], dtype=np.int64),
    "uint64": lambda: np.array([1, 0], dtype=np.uint64),
    "uint64, high bits dropped": lambda: np.array([2**32 + 1, 2**33], dtype=np.uint64),
    "uint64 at the top (no such node)": lambda: np.array([0, 2**64 - 1], dtype=np.uint64),
    "int32": lambda: np.array([1, 0], dtype=np.int32),
    "uint8": lambda: np.array([0, 1], dtype=np.uint8),
    "negative": lambda: np.array([0, -1], dtype=np.int64),
    "negative int8": lambda: np.array([-3], dtype=np.int8),
    "beyond the nodes": lambda: np.array([0, 7, 9], dtype=np.int64),
    "float64": lambda: np.array([0.0, 1.0]),
    "float64 NaN": lambda: np.array([np.nan]),
    "empty float64": lambda: np.array([], dtype=np.float64),
    "empty int64": lambda: np.array([], dtype=np.int64),
    "bool": lambda: np.array([True, False]),
    "every other element": lambda: np.arange(4, dtype=np.int64)[::2],
    "reversed": lambda: np.arange(2, dtype=np.int64)[::-1],
    "2-D": lambda: np.zeros((2, 2), dtype=np.int64),
    "2-D without rows": lambda: np.zeros((0, 2), dtype=np.int64),
    "objects beyond 64 bits": lambda: np.array([0, 2**64], dtype=object),
    "objects with None": lambda: np.array([0, None], dtype=object),
    "big-endian int64 (through tolist)": lambda: np.array([1, 0], dtype=">i8"),
    "complex": lambda: np.array([1j]),
    "zero-dimensional": lambda: np.array(1),
    "memoryview of int64": lambda: memoryview(np.array([0, 1])),
    "memoryview of float64": lambda: memoryview(np.array([0.0])),
    "array.array of unsigned ints": lambda: array.array("I", [1, 0]),
    "array.array of negative ints": lambda: array.array("i", [0, -2]),
    "bytes": lambda: b"\x00\x01",
}


def equivalent_list(buffer):
    if isinstance(buffer, (bytes, bytearray)):
        return list(buffer)
    return buffer.tolist()


def check_same(use, make):
    from_buffer = outcome(lambda: use(make()))
    listed = outcome(lambda: equivalent_list(make()))
    if listed[0] != "ok" or not isinstance(listed[1], list):
        # No list equivalent (tolist() of a zero-dimensional array is a
        # scalar): refused as a non-sequence, as before buffers were read.
        assert from_buffer[0] is TypeError and "expected a sequence" in from_buffer[1]
        return
    assert from_buffer == outcome(lambda: use(listed[1]))


@pytest.mark.parametrize("use", VALUE_USES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("make", VALUE_BUFFERS.values(), ids=VALUE_BUFFERS.keys())
def test_values_from_a_buffer_behave_as_their_list(use, make):
    check_same(use, make)


@pytest.mark.parametrize("use", ID_USES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("make", ID_BUFFERS.values(), ids=ID_BUFFERS.keys())
def test_ids_from_a_buffer_behave_as_their_list(use, make):
    check_same(use, make)


def test_buffer_errors_carry_the_argument_prefix():
    g = small_graph()
    with pytest.raises(TypeError) as raised:
        g.compute(np.array([0.5]), _core._Ledger(), None)
    assert str(raised.value) == "argument 'targets': 'float' object cannot be interpreted as an integer"
    with pytest.raises(OverflowError) as raised:
        g.compute([2], _core._Ledger(), np.array([-1]))
    assert str(raised.value) == "can't convert negative int to unsigned"
    with pytest.raises(TypeError) as raised:
        g.add_constant_node(np.zeros((1, 1)), "x", None, None)
    assert str(raised.value) == "argument 'value': must be real number, not list"
    assert g.node_count() == 3


def test_values_are_copied_out_of_the_buffer():
    g = _core._ComputationGraph()
    values = np.array([1.0, 2.0])
    node = g.add_constant_node(values, "a", None, None)
    values[:] = 99.0
    ledger = _core._Ledger()
    g.compute(np.array([node]), ledger, None)
    assert ledger.get_value(node) == [1.0, 2.0]


@pytest.mark.parametrize("ids", [[0, 1], [0, -1], [0, 9]], ids=["accepted", "negative", "unknown"])
def test_the_buffer_is_released_on_every_path(ids):
    g = small_graph()
    targets = array.array("q", ids)
    view = memoryview(array.array("q", ids))
    for sequence in (targets, view):
        try:
            g.compute(sequence, _core._Ledger(), None)
        except (OverflowError, ValueError):
            pass
    targets.append(1)  # BufferError if an export were still held
    view.release()  # likewise


def test_a_tolist_that_calls_back_is_refused_by_the_borrow():
    g = small_graph()

    class CallsBack(np.ndarray):
        def tolist(self):
            g.node_count()
            return super().tolist()

    sequence = np.array([1, 0], dtype=">i8").view(CallsBack)  # not read natively
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        g.add_binary_formula("add", sequence, "x")
    assert g.node_count() == 3


def test_a_pandas_series_goes_through_its_array():
    pd = pytest.importorskip("pandas")
    g = small_graph()
    series = pd.Series([3.0, 4.0])
    node = g.add_constant_node(series.to_numpy(), "s", None, None)
    ledger = _core._Ledger()
    g.compute(pd.Series([node, 2]).to_numpy(), ledger, None)
    assert ledger.get_value(node) == [3.0, 4.0]
