"""The generated models the benchmarks run: their rules, how the core builds
them, and the numpy evaluations of the same rules."""
