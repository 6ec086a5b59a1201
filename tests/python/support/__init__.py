"""What the Python tests share: model builders, reference calculations and
the spreadsheet engine that recalculates written workbooks. Importable as
``support.<module>`` because pytest puts ``tests/python`` on the path
(``pythonpath`` in pyproject.toml)."""
