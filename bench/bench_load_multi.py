"""bench_load_multi.py - load_multi, load_image_label_pair and the saves on 2, 4 and 8 CPUs, for one build of quarn or
several run interleaved.

Each build and CPU count runs in a fresh process pinned by affinity to that many CPUs, so the thread pool sizes
itself to them. A process times (best of --repeat, one warm-up call first):
  - load_multi of 1, P and 2P files (P: the CPU count), 96^3 float32 .nii.gz of N(100, 20) noise, use_cache=False,
    and, as the machine's yardstick, P and 2P of those files loaded by quarn.load on P Python threads;
  - load_image_label_pair of a 192x192x128 int16 image and its uint8 label map (.nii.gz), the decompression cache
    cleared before each call, so that both files are read;
  - the .nii.gz, Mgzip and lossless jvol saves of a small (64^3) and a large (160^3) float32 volume (best of
    --save-repeat).
Rounds run every build at every CPU count in turn, so that a change of the machine's speed meets all builds alike.
The table gives, per row, each build's fastest and slowest round, and each build's median round against the first
build's ("x 1.00": as fast; above 1, slower). Under the table, each build's load_multi of P files and of 2P files
against one file, in median rounds: a call that loads its files in parallel keeps them near 1 and 2, as far as the
machine's yardstick shows it can.

  python3 bench/bench_load_multi.py [--builds NAME=DIR ...] [--rounds 3] [--cpus 2,4,8] [--repeat 15] [--data DIR]
                                    [--part all|loads|saves]

A build's DIR holds an installed `quarn` package (`pip install --no-build-isolation --target DIR .` from a checkout
of that commit); without --builds, the quarn this Python imports.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

FILE_SHAPE = (96, 96, 96)
PAIR_SHAPE = (192, 192, 128)
SAVE_SHAPES = {"64^3": (64, 64, 64), "160^3": (160, 160, 160)}


def best_ms(action, repeat, before=None):
    """The fastest of `repeat` timed calls after one warm-up; `before` runs untimed ahead of each."""
    if before:
        before()
    action()
    times = []
    for _ in range(repeat):
        if before:
            before()
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1e3)
    return min(times)


def smooth_volume(shape, seed, dtype):
    """Smooth structure with mild noise, as a scan compresses, not as noise does."""
    rng = np.random.default_rng(seed)
    axes = [np.linspace(-1, 1, n, dtype=np.float32) for n in shape]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    inside = (x / 0.85) ** 2 + (y / 0.9) ** 2 + (z / 0.8) ** 2 < 1
    values = 600 + 250 * np.sin(6 * x + seed) * np.cos(5 * y) + 150 * np.sin(9 * z)
    values = np.where(inside, values + rng.normal(0, 10, shape), 0)
    return values.astype(dtype)


def make_data(directory, files):
    """Writes the files once (nibabel's gzip), reusing those already there; returns their paths."""
    import nibabel as nib

    def write(path, data):
        if not os.path.exists(path):
            nib.save(nib.Nifti1Image(data, np.eye(4)), path)
        return path

    # The benchmarks' float32 volume: N(100, 20) values, which deflate barely shrinks, so inflating takes its time.
    volumes = [write(os.path.join(directory, f"volume-{i:02d}.nii.gz"),
                     np.random.default_rng(i).normal(100.0, 20.0, FILE_SHAPE).astype(np.float32))
               for i in range(files)]
    image = smooth_volume(PAIR_SHAPE, 100, np.int16)
    label = (image > 650).astype(np.uint8) + (image > 800).astype(np.uint8)
    pair = (write(os.path.join(directory, "pair-image.nii.gz"), image),
            write(os.path.join(directory, "pair-label.nii.gz"), label))
    return {"volumes": volumes, "pair": pair}


def load_rows(quarn, cpus, data, repeat):
    """The loads' rows of one CPU count, as {row: ms}."""
    rows = {}
    for count in sorted({1, cpus, 2 * cpus}):
        entries = [{"path": p} for p in data["volumes"][:count]]
        rows[f"load_multi, {count} file{'s' if count > 1 else ''}"] = best_ms(
            lambda: quarn.load_multi(entries, use_cache=False), repeat)
    # The machine's own yardstick: the same files loaded by quarn.load on P Python threads (it releases the lock).
    rows["load, 1 file"] = best_ms(lambda: quarn.load(data["volumes"][0]), repeat)
    with ThreadPoolExecutor(cpus) as threads:
        for count in sorted({cpus, 2 * cpus}):
            rows[f"P threads of load, {count} files"] = best_ms(
                lambda: list(threads.map(quarn.load, data["volumes"][:count])), repeat)
    image_path, label_path = data["pair"]
    rows["image + label pair"] = best_ms(lambda: quarn.load_image_label_pair(image_path, label_path), repeat,
                                         before=quarn.clear_decompression_cache)
    return rows


def save_rows(quarn, out_dir, save_repeat):
    """The saves' rows, as {row: ms}."""
    rows = {}
    for size, shape in SAVE_SHAPES.items():
        image = quarn.NiftiImage(smooth_volume(shape, 7, np.float32))
        saves = {
            "save .nii.gz": lambda: image.save(os.path.join(out_dir, "saved.nii.gz")),
            "save Mgzip": lambda: quarn.save_mgzip(image, os.path.join(out_dir, "saved.mgz")),
            "save jvol lossless": lambda: quarn.save_jvol(image, os.path.join(out_dir, "saved.jvol"), lossless=True),
        }
        for name, save in saves.items():
            rows[f"{name} {size}"] = best_ms(save, save_repeat)
    return rows


def run_pinned(args, data):
    """In the pinned child: the rows of its CPU count, as {row: ms}."""
    import quarn

    cpus = int(args.cpus)
    rows = {}
    if args.part in ("all", "loads"):
        rows.update(load_rows(quarn, cpus, data, args.repeat))
    if args.part in ("all", "saves"):
        rows.update(save_rows(quarn, args.out, args.save_repeat))
    rows["quarn"] = os.path.dirname(os.path.dirname(quarn.__file__))
    return rows


def child_rows(args, build_dir, cpus, data_file, out_dir):
    """Runs one pinned child for a build and returns its rows."""
    command = [sys.executable, os.path.abspath(__file__), "--child", data_file, "--cpus", str(cpus),
               "--repeat", str(args.repeat), "--save-repeat", str(args.save_repeat), "--out", out_dir,
               "--part", args.part]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")  # idle BLAS threads would spin on the pinned CPUs
    if build_dir:
        env["PYTHONPATH"] = build_dir + os.pathsep + env.get("PYTHONPATH", "")
    chosen = set(sorted(os.sched_getaffinity(0))[:cpus])
    done = subprocess.run(command, check=True, capture_output=True, text=True, env=env,
                          preexec_fn=lambda: os.sched_setaffinity(0, chosen))
    return json.loads(done.stdout)


def report(cpus, names, rounds):
    """Prints the table of one CPU count: rounds[name] is the list of that build's rows, one per round."""
    first = names[0]
    labels = [k for k in rounds[first][0] if k != "quarn"]
    width = max(len(label) for label in labels) + 2
    print(f"\n{cpus} CPUs, {len(rounds[first])} rounds, ms")
    print("".ljust(width) + "".join(f"{name:>26}" for name in names))
    for label in labels:
        cells = []
        base = statistics.median(r[label] for r in rounds[first])
        for name in names:
            times = [r[label] for r in rounds[name]]
            cell = f"{min(times):.1f}-{max(times):.1f}"
            if name != first:
                cell += f" x {statistics.median(times) / base:.2f}"
            cells.append(f"{cell:>26}")
        print(label.ljust(width) + "".join(cells))
    for name in names if "load_multi, 1 file" in labels else []:
        def against(label, one_label):
            def median(row):
                return statistics.median(r[row] for r in rounds[name])
            return ", ".join(f"{count} files {median(label.format(count)) / median(one_label):.2f}"
                             for count in (cpus, 2 * cpus) if count > 1)
        print(f"  {name}, against one file: load_multi {against('load_multi, {} files', 'load_multi, 1 file')}; "
              f"P threads of load {against('P threads of load, {} files', 'load, 1 file')}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", nargs="*", default=[], metavar="NAME=DIR")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpus", default="2,4,8")
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--save-repeat", type=int, default=7)
    parser.add_argument("--part", choices=["all", "loads", "saves"], default="all")
    parser.add_argument("--data", help="folder for the input files, kept between runs (default: a temporary one)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        with open(args.child) as f:
            data = json.load(f)
        print(json.dumps(run_pinned(args, data)))
        return

    available = len(os.sched_getaffinity(0))
    counts = [int(c) for c in args.cpus.split(",") if int(c) <= available]
    skipped = [c for c in args.cpus.split(",") if int(c) > available]
    if skipped:
        print(f"skipped: {', '.join(skipped)} CPUs (this process may use {available})")
    builds = [tuple(b.split("=", 1)) for b in args.builds] or [("installed", "")]
    names = [name for name, _ in builds]
    with tempfile.TemporaryDirectory() as tmp:
        data_dir = args.data or tmp
        os.makedirs(data_dir, exist_ok=True)
        data_file = os.path.join(tmp, "data.json")
        with open(data_file, "w") as f:
            json.dump(make_data(data_dir, 2 * max(counts)), f)
        results = {c: {name: [] for name in names} for c in counts}
        for _ in range(args.rounds):
            for cpus in counts:
                for name, build_dir in builds:
                    results[cpus][name].append(child_rows(args, build_dir, cpus, data_file, tmp))
        for name in names:
            print(f"{name}: quarn from {results[counts[0]][name][0]['quarn']}")
        for cpus in counts:
            report(cpus, names, results[cpus])


if __name__ == "__main__":
    main()
