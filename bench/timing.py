"""timing.py - what the Python benchmarks share: the timing rule (one warm-up call, then the median of N runs),
the arguments and volume of the benchmarks over one volume, and their child processes."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

# The volume the one-volume benchmarks run on: a typical 1 mm head scan, or a small one for a smoke run.
FULL_SHAPE = (256, 256, 176)
SMALL_SHAPE = (64, 64, 44)


def median_ms(action, repeat):
    action()  # warm-up: imports, first-use dispatch, pool start-up, first touch of pages
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def median_seconds(action, runs):
    """median_ms in seconds."""
    return median_ms(action, runs) / 1e3


def volume_arguments(doc, repeat, hidden=None):
    """Parses the arguments of a benchmark over one volume, --small and --repeat N (default `repeat`), plus the
    hidden ones its own child processes take (`hidden`: option -> add_argument keywords); returns (args, shape)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="64x64x44 volume for a smoke run")
    parser.add_argument("--repeat", type=int, default=repeat)
    for option, keywords in (hidden or {}).items():
        parser.add_argument(option, help=argparse.SUPPRESS, **keywords)
    args = parser.parse_args()
    return args, SMALL_SHAPE if args.small else FULL_SHAPE


def child_command(script, args, *options):
    """The command that runs `script` again with `options` and the same --repeat and --small as `args`."""
    command = [sys.executable, os.path.abspath(script), *options, "--repeat", str(args.repeat)]
    if args.small:
        command.append("--small")
    return command


def pinned_runs(doc, script, run_pinned, repeat):
    """The start of a benchmark measured at 1 CPU and at every CPU this process may use, each count in a fresh
    process pinned to that many CPUs by run_pinned(cpus, shape, repeat), which returns rows that JSON can carry.
    In such a child: prints its rows and returns None. Else returns (args, shape, counts, rows_of), where
    rows_of(cpus) runs the child for one count and returns its rows."""
    args, shape = volume_arguments(doc, repeat, hidden={"--pinned": {"type": int}})
    if args.pinned:
        print(json.dumps(run_pinned(args.pinned, shape, args.repeat)))
        return None

    def rows_of(cpus):
        # One BLAS thread: NumPy's idle BLAS workers would otherwise spin on the pinned CPUs.
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        command = child_command(script, args, "--pinned", str(cpus))
        return json.loads(subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout)

    return args, shape, sorted({1, len(os.sched_getaffinity(0))}), rows_of


def threaded_volume(shape):
    """The start of the runs that compare against PyTorch: torch told to use every CPU this process may use, and
    a float32 volume of N(100, 20) values (seed 0) with its NiftiImage. Returns (threads, volume, image)."""
    import numpy as np
    import torch

    import quarn

    threads = len(os.sched_getaffinity(0))
    torch.set_num_threads(threads)
    volume = np.random.default_rng(0).normal(100.0, 20.0, size=shape).astype(np.float32)
    return threads, volume, quarn.NiftiImage(volume)


def volume_benchmark(doc, script, run, print_rows, repeat, describe=""):
    """The main of a benchmark over one float32 volume (256x256x176, or 64x64x44 with --small): run(shape,
    repeat) is printed by print_rows(*result) on all the cores this process may use, then again in a child
    process pinned to CPU 0 (as `taskset -c 0` does), so the thread pools start with one CPU in view."""
    args, shape = volume_arguments(doc, repeat, hidden={"--child": {"action": "store_true"}})

    if args.child:
        print_rows(*run(shape, args.repeat))
        return

    print(f"volume {shape[0]}x{shape[1]}x{shape[2]} float32 ({shape[0] * shape[1] * shape[2] / 1e6:.1f} Mvox), "
          f"{describe}median of {args.repeat} runs")
    print_rows(*run(shape, args.repeat))
    sys.stdout.flush()
    subprocess.run(child_command(script, args, "--child"), check=True,
                   preexec_fn=lambda: os.sched_setaffinity(0, {0}))
