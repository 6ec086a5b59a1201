"""The sections of the report: each measures one job against its peers and
turns its figures into rows (`python benchmarks/run.py --only NAME` runs one)."""
