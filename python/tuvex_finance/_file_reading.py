"""Strict reading of a saved model: a bounded read of the file, a JSON parse
that refuses what the saved form never writes, and bounded quotes of
offending text for error messages.

A file is data from anywhere, so reading it must not let the file decide
how much memory the reader takes or which of two values counts:

- at most :data:`MAX_FILE_BYTES` are read, in chunks, so a file that never
  ends (a device, a pipe) or a huge one is refused once the limit is
  passed, and bytes that cannot begin JSON text (the zeros of a device)
  are refused at the first chunk;
- an object with a key given twice (JSON leaves the meaning open; Python's
  parser would keep the last one silently) and a number beyond the range of
  a float (``1e400``, which Python reads as infinity; the saved form writes
  non-finite values as the strings "nan", "inf" and "-inf") are marked by
  the parse, so that the reader of the saved form refuses them naming their
  place in the file (see :func:`repeated_key` and :class:`OutOfRangeNumber`);
- the literals ``NaN`` and ``Infinity``, which are not JSON, are refused.
"""

from __future__ import annotations

import json
import math
import os
from pathlib import Path
from typing import Any

from tuvex_finance.errors import ModelFileError

MAX_FILE_BYTES = 512 * 2**20
"""The largest saved model read by default, in bytes (512 MiB: some five
million formula nodes). Python's JSON objects take several times the text's
size, so a larger file is refused before it is parsed; ``max_bytes`` raises
the limit for a file known to be that large."""

EXCERPT_CHARACTERS = 60
"""At most this many characters of an offending text are quoted in a message."""

_CHUNK = 2**20
# JSON text (after optional whitespace and a byte order mark) begins with
# one of these.
_JSON_STARTS = frozenset(b'{["-0123456789tfn')
_WHITESPACE = b" \t\r\n"
_BYTE_ORDER_MARK = b"\xef\xbb\xbf"


def read_file(path: str | os.PathLike[str], max_bytes: int = MAX_FILE_BYTES) -> bytes:
    """The bytes of the file at ``path``; a file longer than ``max_bytes``,
    or one whose first bytes cannot begin JSON text, is refused with
    :class:`ModelFileError` without reading further."""
    _check_limit(max_bytes)
    chunks: list[bytes] = []
    size = 0
    with Path(path).open("rb") as file:
        # A regular file says its size; a device or a pipe is read until the
        # limit is passed.
        if os.fstat(file.fileno()).st_size > max_bytes:
            _refuse_size(max_bytes)
        while True:
            chunk = file.read(min(_CHUNK, max_bytes + 1 - size))
            if not chunk:
                break
            if not chunks:
                _check_start(chunk)
            chunks.append(chunk)
            size += len(chunk)
            if size > max_bytes:
                _refuse_size(max_bytes)
    return b"".join(chunks)


def _refuse_size(max_bytes: int) -> None:
    raise ModelFileError("", f"the file is larger than the limit of {max_bytes} bytes "
                             "(pass max_bytes= to read a larger one)")


def parse_json(text: str | bytes, max_bytes: int = MAX_FILE_BYTES) -> Any:
    """``text`` parsed as strict JSON, at most ``max_bytes`` long (counted in
    bytes for ``bytes``, in characters for ``str``). An object with a
    repeated key comes back as a dict for which :func:`repeated_key` names
    the key; a number beyond the range of a float as an
    :class:`OutOfRangeNumber`. Malformed text raises :class:`ModelFileError`."""
    _check_limit(max_bytes)
    if len(text) > max_bytes:
        raise ModelFileError("", f"the text is longer than the limit of {max_bytes} "
                                 f"{'bytes' if isinstance(text, bytes) else 'characters'}")
    try:
        return json.loads(text, object_pairs_hook=_object, parse_float=_float,
                          parse_constant=_refuse_constant)
    except (ValueError, RecursionError) as malformed:
        raise ModelFileError("", f"not valid JSON ({shortened(str(malformed))})") from None


class OutOfRangeNumber:
    """A JSON number beyond the range of a float, as its literal text."""

    __slots__ = ("literal",)

    def __init__(self, literal: str) -> None:
        self.literal = literal

    def __repr__(self) -> str:
        return excerpt(self.literal).strip("'")


def repeated_key(record: object) -> str | None:
    """The first key that the parsed JSON object ``record`` gives twice,
    or None."""
    return record.repeated if type(record) is _ObjectWithRepeatedKey else None


class _ObjectWithRepeatedKey(dict[str, Any]):
    __slots__ = ("repeated",)

    def __init__(self, pairs: list[tuple[str, Any]], repeated: str) -> None:
        super().__init__(pairs)
        self.repeated = repeated


def excerpt(value: object, limit: int = EXCERPT_CHARACTERS) -> str:
    """``repr(value)`` for a message, cut to about ``limit`` characters with
    the full length said: a 200 MB bad string must not make a 200 MB
    message. Whole numbers too long to show are described by their digit
    count; lone surrogates and other unprintable characters appear as
    escapes, so the message can always be printed."""
    if isinstance(value, str):
        if len(value) <= limit:
            return repr(value)
        return f"{value[:limit]!r}... ({len(value)} characters)"
    if isinstance(value, int) and not isinstance(value, bool) and value.bit_length() > 3 * limit:
        return f"a whole number of about {int(value.bit_length() * math.log10(2)) + 1} digits"
    text = repr(value)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"


def shortened(message: str, limit: int = 200) -> str:
    """Another library's message, to quote in one of ours: at most ``limit``
    characters, with unprintable code points (lone surrogates) escaped."""
    if len(message) > limit:
        message = message[:limit] + "..."
    return message if message.isascii() else message.encode("utf-8", "backslashreplace").decode("utf-8")


def _check_limit(max_bytes: object) -> None:
    if isinstance(max_bytes, bool) or not isinstance(max_bytes, int) or max_bytes < 1:
        raise ValueError(f"max_bytes must be a positive int, not {max_bytes!r}")


def _check_start(chunk: bytes) -> None:
    start = chunk[len(_BYTE_ORDER_MARK):] if chunk.startswith(_BYTE_ORDER_MARK) else chunk
    stripped = start.lstrip(_WHITESPACE)
    if stripped and stripped[0] not in _JSON_STARTS:
        raise ModelFileError("", f"not valid JSON (the text begins with byte 0x{stripped[0]:02x})")


def _object(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    record = dict(pairs)
    if len(record) == len(pairs):
        return record
    seen: set[str] = set()
    for key, _ in pairs:
        if key in seen:
            return _ObjectWithRepeatedKey(pairs, key)
        seen.add(key)
    raise AssertionError("unreachable: fewer keys than pairs without a repeat")


def _float(literal: str) -> float | OutOfRangeNumber:
    number = float(literal)
    return OutOfRangeNumber(literal) if math.isinf(number) else number


def _refuse_constant(constant: str) -> float:
    raise ValueError(f"{constant} is not JSON; non-finite values are written as strings")


def check_text(text: str, where: str) -> None:
    """Refuse a string of the file that is not text: one holding a lone
    surrogate (``"\\ud800"``), which no encoding can write, so the model
    could neither name a node with it nor save it again."""
    if text.isascii():
        return
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as unencodable:
        character = text[unencodable.start]
        raise ModelFileError(where, f"{excerpt(text)} holds the lone surrogate {character!r} at character "
                                    f"{unencodable.start}, which is not text") from None
