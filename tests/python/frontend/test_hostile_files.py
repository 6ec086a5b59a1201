"""Hostile model files: each is refused with ModelFileError naming the place
in the file, with a message of bounded length, and a file that never ends
or is too large is refused without being read to its end."""

import json
import os

import pytest

import tuvex_finance as tf
from tuvex_finance._file_reading import MAX_FILE_BYTES

HEAD = '"format": "tuvex_finance.model", "version": 1'
COUNT = '"periods": {"kind": "count", "count": 2}'
INPUT = '{"op": "input", "name": "x", "values": [1.0, 2.0]}'
HUGE = "x" * 5_000_000


def saved(periods=COUNT, nodes=INPUT, head=HEAD):
    return "{" + f"{head}, {periods}, " + f'"nodes": [{nodes}]' + "}"


def period_axis(labels, freq="M", kind="period", extra=""):
    return (f'"periods": {{"kind": "{kind}", "freq": {json.dumps(freq)}, '
            f'"labels": {json.dumps(labels)}{extra}, "name": null}}')


CASES = {
    # Strings that are not text.
    "surrogate-name": (saved(nodes='{"op": "input", "name": "\\ud800", "values": [1.0, 2.0]}'),
                       "nodes[0].name", "lone surrogate '\\ud800' at character 0"),
    "surrogate-unit": (saved(nodes='{"op": "input", "name": "x", "unit": "US\\udfffD", "values": [1, 2]}'),
                       "nodes[0].unit", "lone surrogate '\\udfff' at character 2"),
    "surrogate-constraint": (saved(nodes=INPUT + ', {"op": "variable", "name": "v"}, '
                                   '{"op": "constraint", "name": "v is \\ud83d", "inputs": [1, 0]}'),
                             "nodes[2].name", "lone surrogate"),
    "surrogate-label": (saved(periods=period_axis(["2025-01", "2025-\ud800"])), "periods.labels[1]",
                        "lone surrogate"),
    "surrogate-axis-name": (saved(periods=period_axis(["2025-01", "2025-02"]).replace(
        '"name": null', '"name": "\\udc00"')), "periods.name", "lone surrogate"),
    # Axes that pandas would refuse with its own exceptions, or read from the clock.
    "huge-period-freq": (saved(periods=period_axis(["2025-01-01"], freq="99999999999999999999D")),
                         "periods.freq", "not a frequency: '99999999999999999999D'"),
    "huge-datetime-freq": (saved(periods=period_axis(["2025-01-01T00:00:00"], "99999999999999999999D",
                                                     kind="datetime", extra=', "tz": null')),
                           "periods.freq", "not a frequency"),
    "empty-tz": (saved(periods=period_axis(["2025-01-01T00:00:00+00:00"], None, "datetime", ', "tz": ""')),
                 "periods.tz", "not a time zone: ''"),
    "unknown-tz": (saved(periods=period_axis(["2025-01-01T00:00:00+00:00"], None, "datetime",
                                             ', "tz": "Mars/Olympus"')), "periods.tz", "not a time zone"),
    "now": (saved(periods=period_axis(["2025-01-01T00:00:00", "now"], None, "datetime", ', "tz": null')),
            "periods.labels[1]", "'now' is not a date"),
    "today": (saved(periods=period_axis(["today"], None, "datetime", ', "tz": null')),
              "periods.labels[0]", "'today' is not a date"),
    # Counts beyond what a model holds.
    "count-2**64": (saved(periods='"periods": {"kind": "count", "count": 18446744073709551616}'),
                    "periods.count", "a model holds at most 4294967295 periods, found 18446744073709551616"),
    "count-10**12": (saved(periods='"periods": {"kind": "count", "count": 1000000000000}'),
                     "periods.count", "found 1000000000000"),
    "count-1e400": (saved(periods='"periods": {"kind": "count", "count": 1e400}'), "periods.count",
                    "expected an integer, found the number 1e400, beyond the range of a float"),
    # Numbers beyond a float.
    "1e400": (saved(nodes='{"op": "input", "name": "x", "values": [1.0, 1e400]}'), "nodes[0].values",
              "the number 1e400 is beyond the range of a float"),
    "-1e400": (saved(nodes='{"op": "input", "name": "x", "values": [-1E+400, 1]}'), "nodes[0].values",
               "the number -1E+400 is beyond the range of a float"),
    "10**400": (saved(nodes='{"op": "input", "name": "x", "values": [1, ' + "1" + "0" * 400 + "]}"),
                "nodes[0].values", "beyond the range of a float"),
    # Keys given twice.
    "repeated-version": (saved(head=HEAD.replace('"version": 1', '"version": 2, "version": 1')),
                         "version", "the key 'version' is given twice"),
    "repeated-in-axis": (saved(periods='"periods": {"kind": "count", "count": 2, "count": 3}'),
                         "periods.count", "given twice"),
    "repeated-in-node": (saved(nodes='{"op": "input", "name": "x", "name": "y", "values": [1, 2]}'),
                         "nodes[0].name", "given twice"),
    # Offending text is quoted only in part.
    "huge-op": (saved(nodes='{"op": "' + HUGE + '", "name": "x"}'), "nodes[0].op",
                f"unknown operation 'xxx"),
    "huge-field": (saved(nodes='{"op": "input", "name": "x", "values": [1, 2], "' + HUGE + '": 1}'),
                   "nodes[0]", "(5000000 characters)"),
    "huge-name-twice": (saved(nodes=", ".join(['{"op": "input", "name": "' + HUGE + '", "values": [1, 2]}'] * 2)),
                        "nodes[1].name", "a second node named 'xxx"),
    "huge-value": (saved(nodes='{"op": "input", "name": "x", "values": [1, "' + HUGE + '"]}'),
                   "nodes[0].values", "expected numbers, found 'xxx"),
    "huge-label": (saved(periods=period_axis(["2025-01", "2025-" + HUGE])), "periods.labels[1]",
                   "is not a date (at most 64 characters)"),
    "bad-label": (saved(periods=period_axis(["2025-01", "2025-" + "x" * 50])), "periods",
                  "the labels do not form a period axis"),
}


@pytest.mark.parametrize("text, where, problem", CASES.values(), ids=CASES.keys())
def test_a_hostile_file_is_refused_naming_the_place_with_a_bounded_message(tmp_path, text, where, problem):
    path = tmp_path / "model.json"
    path.write_bytes(text.encode("utf-8", "surrogatepass"))
    with pytest.raises(tf.ModelFileError) as raised:
        tf.Model.load(path)
    assert (raised.value.where, problem in raised.value.problem) == (where, True), raised.value.problem
    assert len(str(raised.value)) < 500
    str(raised.value).encode("utf-8")  # printable as it is


def test_the_files_above_differ_from_a_valid_one_only_where_they_say(tmp_path):
    path = tmp_path / "model.json"
    path.write_text(saved())
    assert tf.Model.load(path).value("x").tolist() == [1.0, 2.0]
    path.write_text(saved(periods=period_axis(["2025-01-01T00:00:00+00:00"], None, "datetime",
                                              ', "tz": "Europe/Paris"'),
                          nodes='{"op": "input", "name": "x", "values": [1e308]}'))
    assert str(tf.Model.load(path).index.tz) == "Europe/Paris"


def test_a_file_that_never_ends_is_refused_at_its_first_bytes():
    with pytest.raises(tf.ModelFileError, match=r"not valid JSON \(the text begins with byte 0x00\)"):
        tf.Model.load("/dev/zero")


def test_a_file_beyond_the_size_limit_is_refused_without_reading_it(tmp_path):
    path = tmp_path / "large.json"
    with open(path, "wb") as sparse:  # takes no disk space: a hole after the first byte
        sparse.write(b"{")
        sparse.truncate(MAX_FILE_BYTES + 1)
    with pytest.raises(tf.ModelFileError, match=f"larger than the limit of {MAX_FILE_BYTES} bytes"):
        tf.Model.load(path)
    path.write_text(saved())
    with pytest.raises(tf.ModelFileError, match="larger than the limit of 100 bytes"):
        tf.Model.load(path, max_bytes=100)
    assert tf.Model.load(path, max_bytes=os.path.getsize(path)).names == ["x"]


def test_a_stream_beyond_the_size_limit_is_refused_once_the_limit_is_passed(tmp_path):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # a writer that never stops sending whitespace
        os.close(read)
        try:
            while True:
                os.write(write, b" " * 65536)
        finally:
            os._exit(0)
    os.close(write)
    try:
        with pytest.raises(tf.ModelFileError, match="larger than the limit of 1000000 bytes"):
            tf.Model.load(f"/dev/fd/{read}", max_bytes=1_000_000)
    finally:
        os.close(read)
        os.kill(pid, 9)
        os.waitpid(pid, 0)


@pytest.mark.parametrize("text, problem", [
    ("[" * 10, "not valid JSON"),
    ('{"a": 1, "a": 2}', "the key 'a' is given twice"),
    ("x" * 10_000, "not valid JSON"),
])
def test_text_from_json_is_read_as_strictly_as_a_file(text, problem):
    with pytest.raises(tf.ModelFileError, match=problem) as raised:
        tf.Model.from_json(text)
    assert len(str(raised.value)) < 500


def test_non_finite_floats_in_plain_data_are_refused_as_the_file_would_write_them():
    form = json.loads(saved())
    form["nodes"][0]["values"] = [1.0, float("inf")]
    with pytest.raises(tf.ModelFileError, match='non-finite number inf is written as the string') as raised:
        tf.Model.from_dict(form)
    assert raised.value.where == "nodes[0].values"
    form["nodes"][0]["values"] = [1.0, "inf"]
    assert tf.Model.from_dict(form).value("x").tolist() == [1.0, float("inf")]
