"""timing.py - the one timing rule of the Python benchmarks: one warm-up call, then the median of N runs."""
import statistics
import time


def median_ms(action, repeat):
    action()  # warm-up: imports, first-use dispatch, pool start-up, first touch of pages
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)
