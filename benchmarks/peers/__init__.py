"""What a skilled user would run instead of the module for the same job, and
the independent reference answers the benchmarks check against."""
