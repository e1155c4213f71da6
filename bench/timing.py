"""timing.py - the one timing rule of the Python benchmarks: one warm-up call, then the median of N runs."""
import argparse
import os
import statistics
import subprocess
import sys
import time


def median_ms(action, repeat):
    action()  # warm-up: imports, first-use dispatch, pool start-up, first touch of pages
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def volume_benchmark(doc, script, run, print_rows, repeat, describe=""):
    """The main of a benchmark over one float32 volume (256x256x176, or 64x64x44 with --small): run(shape,
    repeat) is printed by print_rows(*result) on all the cores this process may use, then again in a child
    process pinned to CPU 0 (as `taskset -c 0` does), so the thread pools start with one CPU in view."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="64x64x44 volume for a smoke run")
    parser.add_argument("--repeat", type=int, default=repeat)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    shape = (64, 64, 44) if args.small else (256, 256, 176)

    if args.child:
        print_rows(*run(shape, args.repeat))
        return

    print(f"volume {shape[0]}x{shape[1]}x{shape[2]} float32 ({shape[0] * shape[1] * shape[2] / 1e6:.1f} Mvox), "
          f"{describe}median of {args.repeat} runs")
    print_rows(*run(shape, args.repeat))
    child = [sys.executable, os.path.abspath(script), "--child", "--repeat", str(args.repeat)]
    if args.small:
        child.append("--small")
    sys.stdout.flush()
    subprocess.run(child, check=True, preexec_fn=lambda: os.sched_setaffinity(0, {0}))
