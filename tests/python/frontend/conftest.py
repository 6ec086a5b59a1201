"""Fixtures shared by the front end's tests."""

import pytest

from support.paths import load_example


@pytest.fixture(scope="module")
def example():
    """The main example's module (examples/main_model.py), loaded once per
    test module."""
    return load_example()
