"""bench_load_multi.py - load_multi, load_image_label_pair, small transforms and the saves on 2, 4 and 8 CPUs, for one
build of quarn or several run interleaved (in reverse order every other round).

Each build and CPU count runs in a fresh process pinned by affinity to that many CPUs, so the thread pool sizes
itself to them. A process times (best of --repeat, one warm-up call first):
  - load_multi of 1, P and 2P files (P: the CPU count), 96^3 float32 .nii.gz of N(100, 20) noise, use_cache=False,
    and, as the machine's yardstick, P and 2P of those files loaded by quarn.load on P Python threads;
  - load_image_label_pair of a 192x192x128 int16 image and its uint8 label map (.nii.gz), the decompression cache
    cleared before each call, so that both files are read;
  - calls per second of load_multi of one 8^3 float32 .nii (uncompressed, use_cache=False), the per-call cost with
    next to no work in it, from 1 and from 16 Python threads started together, each after a short warm-up, for
    --rate-seconds;
  - short-lived threads per second, for --rate-seconds after a short warm-up: threads started one after another,
    each making one call and ending, as a threaded server or a thread per case does; the calls alternate, as a
    program that loads and normalises does, between load_multi of two 8^3 float32 .nii (uncompressed,
    use_cache=False) and z_normalization of a 64^3 float32 image made before the timing;
  - calls per second from one Python thread, for --rate-seconds after a short warm-up, of z_normalization of a 40^3,
    a 40x40x41 and a 64^3 float32 image and of rescale_intensity of a 64^3 float32 image (N(100, 20) noise, made
    before the timing): the thread pool's cost per call when the call's passes over the voxels (the sums, the
    deviations and the map of z_normalization; the extremes and the map of rescale_intensity), of which each call
    runs two or more on the pool, have little work each. 40x40x41 (65,600 values) is two whole pool pieces of the
    squared deviations (32,768 values each) and a few values more, 40^3 (64,000) one whole piece and one short of
    2,560 values: under the table, each build's 40^3 against 40x40x41 per value, in median rounds, shows what a
    short last piece costs (1.00: as much per value);
  - the .nii.gz, Mgzip and lossless jvol saves of a small (64^3) and a large (160^3) float32 volume (best of
    --save-repeat).
--part loads times the loads, the load_multi calls per second and the short-lived threads, --part transforms the
transforms' calls per second, --part saves the saves; --part all, the default, all three.
Rounds run every build at every CPU count in turn, so that a change of the machine's speed meets all builds alike.
The table gives, per row, each build's fastest and slowest round, and each build's median round against the first
build's ("x 1.00": as fast; above 1, slower). The rows per second ("/s") are rates, so their ratio is the first
build's over this one's: above 1 is slower there too. Under the table, each build's load_multi of P files and of 2P
files against one file, in median rounds: a call that loads its files in parallel keeps them near 1 and 2, as far as
the machine's yardstick shows it can.

--busy N keeps N busy-loop processes on each CPU a child is pinned to while it runs, each loop a process of its own
pinned to one of them, as other work keeps a training machine's CPUs busy; the loops end with the child, or with
the bench however it stops.

--part layouts (not part of "all") times, on a 192x192x128 float32 image (N(100, 20) noise) as made and after
flip([0]), flip([1]), flip([2]) and flip([0, 1, 2]), the calls that read a view where it lies: resample([1.5]*3)
(trilinear and nearest), resample_to_shape([96, 96, 64]), reorient("LPS"), crop_or_pad([160, 200, 100]) and a lazy
TransformPipeline's resample_to_spacing([1.5]*3); a lazy TransformPipeline's fused z_normalize().clamp(-3, 3) on
those layouts and after an odd quarter turn in the plane of axes 0 and 1, reorient("LPS") and reorient("PIR"); and
resample([1.5]*3) of a 256x256x176 one as made and after flip([0]); each the fastest of --repeat, the layouts taken in
turn. Under the table, per build, each call on each
layout against the same call on the image as made, in median rounds: a layout that costs nothing keeps it near 1.

--part large (not part of "all") times load_multi of 1, P and 8 Mgzip files of 192x192x160 float32 (about 23 MB of
voxels each, written by the quarn this Python imports under .nii.gz names): each file's blocks are inflated in parallel
inside its load, so the call's threads and that nested work share the CPUs.

--part steady (not part of "all") runs, in one child per build and CPU count, --threads Python threads calling
load_multi of the 8^3 .nii until --calls calls are made. At every 5% of the calls the child notes the time, the
calls per second of that slice and its resident memory (VmRSS); per build and CPU count the bench prints the slices
of each round, then the last slice's calls/s against the first's and the RSS growth between them: a pool that
slows down or leaks over a long run shows there. The same child then starts --short-threads short-lived threads one
after another, each making one call, in turn of the two kinds of the threads/s row, and ending. At every 5% of the
threads it notes the time, the threads per second of that slice, the RSS and the process's threads (Threads in
/proc/self/status: "live"), which stay level, give or take the thread just ended, unless threads are left behind;
the bench prints these slices alike, with the last slice's threads/s against the first's and the RSS growth: state
kept per thread that is never freed, or that slows each new thread, shows there. --calls 0 or --short-threads 0
leaves its series out.

  python3 bench/bench_load_multi.py [--builds NAME=DIR ...] [--rounds 3] [--cpus 2,4,8] [--repeat 15] [--data DIR]
                                    [--save-repeat 7] [--part all|loads|transforms|saves|large|steady|layouts]
                                    [--busy 0]
                                    [--rate-seconds 2.0] [--threads 16] [--calls 1000000] [--short-threads 100000]

A build's DIR holds an installed `quarn` package (`pip install --no-build-isolation --target DIR .` from a checkout
of that commit); without --builds, the quarn this Python imports.
"""
import argparse
import contextlib
import ctypes
import itertools
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

FILE_SHAPE = (96, 96, 96)
PAIR_SHAPE = (192, 192, 128)
SAVE_SHAPES = {"64^3": (64, 64, 64), "160^3": (160, 160, 160)}
TINY_SHAPE = (8, 8, 8)
LARGE_SHAPE = (192, 192, 160)
LARGE_FILES = 8
RATE_THREADS = (1, 16)
RATE_LABEL = "load_multi 8^3 .nii, calls/s, {} thread{}"
SHORT_THREADS_LABEL = "short-lived threads/s, one call each"
NORMALISE_SHAPE = (64, 64, 64)
# function, shape, seed of the noise
TRANSFORM_CALLS = (("z_normalization", (40, 40, 40), 40), ("z_normalization", (40, 40, 41), 41),
                   ("z_normalization", (64, 64, 64), 64), ("rescale_intensity", (64, 64, 64), 64))
TRANSFORM_LABEL = "{} {} float32, calls/s, 1 thread"
WARM_UP_SECONDS = 0.2
STEADY_SLICES = 20  # a slice per 5% of the calls or threads
# Says it runs, then spins: the bench starts timing only once every loop is running.
BUSY_LOOP = "import sys\nsys.stdout.write('r')\nsys.stdout.flush()\nwhile True: pass"
PR_SET_PDEATHSIG = 1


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


def calls_per_second(action, threads, seconds):
    """Calls per second of `action` from `threads` Python threads started together, each after a short warm-up."""
    action()  # a call that fails does so here, not in a thread the others would wait for at the barrier
    start = []
    barrier = threading.Barrier(threads, action=lambda: start.append(time.perf_counter()))

    def calls(_):
        warm_end = time.perf_counter() + WARM_UP_SECONDS
        while time.perf_counter() < warm_end:
            action()
        barrier.wait()
        end, count = start[0] + seconds, 0
        while time.perf_counter() < end:
            action()
            count += 1
        return count

    with ThreadPoolExecutor(threads) as pool:
        total = sum(pool.map(calls, range(threads)))
    return total / (time.perf_counter() - start[0])


def proc_status(field):
    """The number a field of /proc/self/status gives (VmRSS in kB, Threads)."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def rss_mb():
    """The process's resident memory (VmRSS), in MB."""
    return proc_status("VmRSS") / 1024


def run_short_thread(action):
    """Makes one call of `action` on a thread started for it, and returns once that thread has ended; raises what the
    call raised."""
    errors = []

    def call():
        try:
            action()
        except BaseException as error:  # a thread's error would only be printed, and the failed call counted
            errors.append(error)

    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
    if errors:
        raise errors[0]


def warm_up_short_threads(kinds):
    """Runs short-lived threads, each making the next call of `kinds`, for a short warm-up."""
    warm_end = time.perf_counter() + WARM_UP_SECONDS
    while time.perf_counter() < warm_end:
        run_short_thread(next(kinds))


def short_threads_per_second(actions, seconds):
    """Short-lived threads per second, started one after another, each making one call (of the actions in turn) and
    ending, for `seconds` after a short warm-up."""
    kinds = itertools.cycle(actions)
    warm_up_short_threads(kinds)
    start = time.perf_counter()
    end, count = start + seconds, 0
    while time.perf_counter() < end:
        run_short_thread(next(kinds))
        count += 1
    return count / (time.perf_counter() - start)


def steady_slices(action, threads, calls):
    """Makes `calls` calls of `action` from `threads` threads; returns per slice of them [calls done, seconds since
    the start, calls/s in the slice, RSS MB at its end]."""
    action()
    marks = {calls * k // STEADY_SLICES for k in range(1, STEADY_SLICES + 1)}
    issued, done = itertools.count(), itertools.count(1)  # next() on them is atomic under the GIL
    stamps = []
    barrier = threading.Barrier(threads, action=lambda: stamps.append((0, time.perf_counter())))

    def loop(_):
        barrier.wait()
        while next(issued) < calls:
            action()
            count = next(done)
            if count in marks:
                stamps.append((count, time.perf_counter(), rss_mb()))

    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(loop, range(threads)))
    stamps.sort()
    start = stamps[0][1]
    return [[count, now - start, (count - before) / (now - then), rss]
            for (before, then, *_), (count, now, rss) in zip(stamps, stamps[1:])]


def short_thread_slices(actions, threads):
    """Starts `threads` short-lived threads one after another, each making one call (of the actions in turn) and
    ending; returns per slice of them [threads done, seconds since the start, threads/s in the slice, RSS MB and the
    process's threads at its end], after a short warm-up."""
    kinds = itertools.cycle(actions)
    warm_up_short_threads(kinds)
    marks = sorted({threads * k // STEADY_SLICES for k in range(1, STEADY_SLICES + 1)} - {0})
    slices, done = [], 0
    start = then = time.perf_counter()
    for mark in marks:
        for _ in range(mark - done):
            run_short_thread(next(kinds))
        now = time.perf_counter()
        # A joined thread may still be leaving the kernel's count for a moment; one left behind makes it grow.
        slices.append([mark, now - start, (mark - done) / (now - then), rss_mb(), proc_status("Threads")])
        done, then = mark, now
    return slices


def smooth_volume(shape, seed, dtype):
    """Smooth structure with mild noise, as a scan compresses, not as noise does."""
    rng = np.random.default_rng(seed)
    axes = [np.linspace(-1, 1, n, dtype=np.float32) for n in shape]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    inside = (x / 0.85) ** 2 + (y / 0.9) ** 2 + (z / 0.8) ** 2 < 1
    values = 600 + 250 * np.sin(6 * x + seed) * np.cos(5 * y) + 150 * np.sin(9 * z)
    values = np.where(inside, values + rng.normal(0, 10, shape), 0)
    return values.astype(dtype)


def make_data(directory, files, large):
    """Writes the files once (nibabel's gzip; the large ones, where asked, quarn's Mgzip), reusing those already there;
    returns their paths."""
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
    tiny, second_tiny = (write(os.path.join(directory, name),
                               np.random.default_rng(seed).normal(100.0, 20.0, TINY_SHAPE).astype(np.float32))
                         for seed, name in enumerate(("tiny.nii", "tiny-2.nii")))
    data = {"volumes": volumes, "pair": pair, "tiny": tiny, "second_tiny": second_tiny}
    if large:
        import quarn

        data["large"] = []
        for i in range(LARGE_FILES):
            path = os.path.join(directory, f"large-{i:02d}.nii.gz")
            if not os.path.exists(path):
                quarn.save_mgzip(quarn.NiftiImage(smooth_volume(LARGE_SHAPE, 200 + i, np.float32)), path)
            data["large"].append(path)
    return data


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


def large_rows(quarn, cpus, data, repeat):
    """The rows of load_multi over the large Mgzip files, as {row: ms}."""
    rows = {}
    for count in sorted({1, cpus, LARGE_FILES}):
        entries = [{"path": p} for p in data["large"][:count]]
        rows[f"load_multi, {count} Mgzip 192x192x160 file{'s' if count > 1 else ''}"] = best_ms(
            lambda: quarn.load_multi(entries, use_cache=False), repeat)
    return rows


def tiny_load(quarn, data):
    """A load_multi of the 8^3 .nii: the cost of a call with next to no work in it."""
    entries = [{"path": data["tiny"]}]
    return lambda: quarn.load_multi(entries, use_cache=False)


def noise_image(quarn, shape, seed):
    """A float32 image of N(100, 20) noise, in memory."""
    return quarn.NiftiImage(np.random.default_rng(seed).normal(100.0, 20.0, shape).astype(np.float32))


def short_thread_calls(quarn, data):
    """The two calls a short-lived thread makes, in turn, as a program that loads and normalises does: load_multi of
    the two 8^3 .nii, and z_normalization of a 64^3 float32 image made here, before any timing."""
    entries = [{"path": data["tiny"]}, {"path": data["second_tiny"]}]
    image = noise_image(quarn, NORMALISE_SHAPE, 3)
    return [lambda: quarn.load_multi(entries, use_cache=False), lambda: quarn.z_normalization(image)]


def rate_rows(quarn, data, seconds):
    """The rows of calls per second of the tiny load_multi and of short-lived threads per second, as {row: rate}."""
    call = tiny_load(quarn, data)
    rows = {RATE_LABEL.format(threads, "s" if threads > 1 else ""): calls_per_second(call, threads, seconds)
            for threads in RATE_THREADS}
    rows[SHORT_THREADS_LABEL] = short_threads_per_second(short_thread_calls(quarn, data), seconds)
    return rows


def shape_name(shape):
    """40^3 for a cube, else 40x40x41."""
    return f"{shape[0]}^3" if len(set(shape)) == 1 else "x".join(map(str, shape))


def transform_label(name, shape):
    return TRANSFORM_LABEL.format(name, shape_name(shape))


def transform_rows(quarn, seconds):
    """The rows of calls per second of the small transforms from one thread, as {row: rate}."""
    rows = {}
    for name, shape, seed in TRANSFORM_CALLS:
        transform, image = getattr(quarn, name), noise_image(quarn, shape, seed)
        rows[transform_label(name, shape)] = calls_per_second(lambda: transform(image), 1, seconds)
    return rows


LAYOUT_SHAPE = (192, 192, 128)
LAYOUT_LARGE_SHAPE = (256, 256, 176)
LAYOUTS = {"as made": [], "flip([0])": [0], "flip([1])": [1], "flip([2])": [2], "flip([0, 1, 2])": [0, 1, 2]}
LAYOUT_CALLS = {
    "resample([1.5]*3)": lambda quarn, img: img.resample([1.5] * 3),
    "resample([1.5]*3) nearest": lambda quarn, img: quarn.resample(img, [1.5] * 3, "nearest"),
    "resample_to_shape([96, 96, 64])": lambda quarn, img: img.resample_to_shape([96, 96, 64]),
    'reorient("LPS")': lambda quarn, img: img.reorient("LPS"),
    "crop_or_pad([160, 200, 100])": lambda quarn, img: img.crop_or_pad([160, 200, 100]),
    "lazy pipeline resample_to_spacing([1.5]*3)":
        lambda quarn, img: quarn.TransformPipeline(lazy=True).resample_to_spacing([1.5] * 3).apply(img),
}
LAYOUT_LABEL = "{} {}: {}"
LAYOUT_LARGE = ("resample([1.5]*3)", ("as made", "flip([0])"))
# The lazy pipeline's fused intensity pass, on the flips and on the layouts that change the axes' order too.
LAYOUT_FUSED = "lazy pipeline z_normalize().clamp(-3, 3)"
LAYOUT_CALLS[LAYOUT_FUSED] = lambda quarn, img: quarn.TransformPipeline(lazy=True).z_normalize().clamp(-3, 3).apply(img)
FUSED_LAYOUTS = ("quarter turn (0, 1)", 'reorient("LPS")', 'reorient("PIR")')


def turned_layout(quarn, made, name):
    """`made` under one of FUSED_LAYOUTS: an odd quarter turn in the plane of axes 0 and 1 (the first seed of
    random_rotate_90 that gives one), or a reorientation."""
    if name.startswith("reorient"):
        return made.reorient(name.split('"')[1])
    values = made.to_numpy()
    turns = [np.rot90(values, k, (0, 1)) for k in (1, 3)]
    return next(t for t in (quarn.random_rotate_90(made, (0, 1), seed=s) for s in range(64))
                if any(np.array_equal(t.to_numpy(), w) for w in turns))


def layout_rows(quarn, repeat):
    """The rows of --part layouts, as {row: ms}: each call on each layout, the layouts taken in turn, the fastest of
    `repeat` after one warm-up call each."""
    rows = {}

    def time_layouts(shape, calls, layouts):
        made = noise_image(quarn, shape, 11)
        images = {name: turned_layout(quarn, made, name) if name in FUSED_LAYOUTS
                  else made.flip(LAYOUTS[name]) if LAYOUTS[name] else made for name in layouts}
        size = "x".join(str(n) for n in shape)
        for call_name in calls:
            call = LAYOUT_CALLS[call_name]
            best = {name: float("inf") for name in layouts}
            for name in layouts:
                call(quarn, images[name])
            for _ in range(repeat):
                for name in layouts:
                    start = time.perf_counter()
                    call(quarn, images[name])
                    best[name] = min(best[name], (time.perf_counter() - start) * 1e3)
            for name in layouts:
                rows[LAYOUT_LABEL.format(call_name, size, name)] = best[name]

    time_layouts(LAYOUT_SHAPE, [c for c in LAYOUT_CALLS if c != LAYOUT_FUSED], LAYOUTS)
    time_layouts(LAYOUT_SHAPE, [LAYOUT_FUSED], (*LAYOUTS, *FUSED_LAYOUTS))
    time_layouts(LAYOUT_LARGE_SHAPE, [LAYOUT_LARGE[0]], LAYOUT_LARGE[1])
    return rows


def report_layouts(names, rounds):
    """Prints, per build, each layout row against the same call on the image as made, in median rounds."""
    for name in names:
        median = {k: statistics.median(r[k] for r in rounds[name]) for k in rounds[name][0] if k != "quarn"}
        print(f"  {name}, against the image as made (median rounds):")
        for label, ms in median.items():
            call, layout = label.rsplit(": ", 1)
            if layout != "as made":
                print(f"    {label}  x {ms / median[f'{call}: as made']:.2f}")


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
    if args.part == "steady" and args.calls:
        rows["slices"] = steady_slices(tiny_load(quarn, data), args.threads, args.calls)
    if args.part == "steady" and args.short_threads:
        rows["short_slices"] = short_thread_slices(short_thread_calls(quarn, data), args.short_threads)
    if args.part in ("all", "loads"):
        rows.update(load_rows(quarn, cpus, data, args.repeat))
        rows.update(rate_rows(quarn, data, args.rate_seconds))
    if args.part in ("all", "transforms"):
        rows.update(transform_rows(quarn, args.rate_seconds))
    if args.part in ("all", "saves"):
        rows.update(save_rows(quarn, args.out, args.save_repeat))
    if args.part == "large":
        rows.update(large_rows(quarn, cpus, data, args.repeat))
    if args.part == "layouts":
        rows.update(layout_rows(quarn, args.repeat))
    rows["quarn"] = os.path.dirname(os.path.dirname(quarn.__file__))
    return rows


def pin_busy_loop(cpu, bench, prctl):
    """In a busy loop before it starts: on its one CPU, and killed when the bench ends, however it ends."""
    os.sched_setaffinity(0, {cpu})
    prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != bench:  # the bench ended before the line above could take effect
        os._exit(1)


@contextlib.contextmanager
def busy_loops(cpus, per_cpu):
    """Keeps `per_cpu` busy-loop processes on each of `cpus` while the block runs."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    loops = []
    try:
        for cpu in sorted(cpus):
            for _ in range(per_cpu):
                loops.append(subprocess.Popen(
                    [sys.executable, "-c", BUSY_LOOP], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                    preexec_fn=lambda cpu=cpu, bench=os.getpid(): pin_busy_loop(cpu, bench, prctl)))
        for loop in loops:
            if loop.stdout.read(1) != b"r":
                raise RuntimeError(f"busy loop {loop.pid} did not start")
        yield
    finally:
        for loop in loops:
            loop.kill()
        for loop in loops:
            loop.wait()
            loop.stdout.close()


def child_rows(args, build_dir, cpus, data_file, out_dir):
    """Runs one pinned child for a build, beside the busy loops asked for, and returns its rows."""
    command = [sys.executable, os.path.abspath(__file__), "--child", data_file, "--cpus", str(cpus),
               "--repeat", str(args.repeat), "--save-repeat", str(args.save_repeat), "--out", out_dir,
               "--part", args.part, "--rate-seconds", str(args.rate_seconds), "--threads", str(args.threads),
               "--calls", str(args.calls), "--short-threads", str(args.short_threads)]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")  # idle BLAS threads would spin on the pinned CPUs
    if build_dir:
        env["PYTHONPATH"] = build_dir + os.pathsep + env.get("PYTHONPATH", "")
    chosen = set(sorted(os.sched_getaffinity(0))[:cpus])
    with busy_loops(chosen, args.busy):
        done = subprocess.run(command, check=True, capture_output=True, text=True, env=env,
                              preexec_fn=lambda: os.sched_setaffinity(0, chosen))
    return json.loads(done.stdout)


def report(cpus, names, rounds):
    """Prints the table of one CPU count: rounds[name] is the list of that build's rows, one per round."""
    first = names[0]
    labels = [k for k in rounds[first][0] if k != "quarn"]
    width = max(len(label) for label in labels) + 2
    print(f"\n{cpus} CPUs, {len(rounds[first])} rounds, ms (a rate where the row says /s)")
    print("".ljust(width) + "".join(f"{name:>26}" for name in names))
    for label in labels:
        cells = []
        rate = "/s" in label
        base = statistics.median(r[label] for r in rounds[first])
        for name in names:
            values = [r[label] for r in rounds[name]]
            cell = f"{min(values):.0f}-{max(values):.0f}" if rate else f"{min(values):.1f}-{max(values):.1f}"
            if name != first:
                median = statistics.median(values)
                cell += f" x {base / median if rate else median / base:.2f}"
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
    short, whole = (40, 40, 40), (40, 40, 41)
    short_label, whole_label = transform_label("z_normalization", short), transform_label("z_normalization", whole)
    if short_label in labels and whole_label in labels:
        def per_value(name):
            # Calls per second, so the time of a value is the inverse of rate times values.
            short_rate = statistics.median(r[short_label] for r in rounds[name])
            whole_rate = statistics.median(r[whole_label] for r in rounds[name])
            return (whole_rate * np.prod(whole)) / (short_rate * np.prod(short))
        print("  z_normalization, 40^3 against 40x40x41 per value: "
              + ", ".join(f"{name} {per_value(name):.2f}" for name in names))


def print_slices(title, count_name, rate_name, runs, extra=()):
    """Prints one steady series, a run per round: per slice, its seconds, rate and RSS, and the `extra` columns; then
    the last slice against the first."""
    print(title)
    print(f"{count_name:>10}" + "".join(f"{'s':>9}{rate_name:>10}{'RSS':>8}" + "".join(f"{e:>6}" for e in extra)
                                        for _ in runs))
    for i, (count, *_) in enumerate(runs[0]):
        print(f"{count:>10}" + "".join(f"{run[i][1]:>9.2f}{run[i][2]:>10.0f}{run[i][3]:>8.1f}"
                                       + "".join(f"{value:>6}" for value in run[i][4:]) for run in runs))
    print("  last slice against the first: " + "; ".join(
        f"{rate_name} x {run[-1][2] / run[0][2]:.2f}, RSS {run[-1][3] - run[0][3]:+.1f} MB" for run in runs))


def report_steady(cpus, names, rounds, threads):
    """Prints the steady runs of one CPU count: rounds[name] is the list of that build's runs, one per round."""
    for name in names:
        if "slices" in rounds[name][0]:
            print_slices(f"\n{cpus} CPUs, {name}, {threads} threads; per round: seconds, calls/s in the slice, RSS MB",
                         "calls", "calls/s", [r["slices"] for r in rounds[name]])
        if "short_slices" in rounds[name][0]:
            print_slices(f"\n{cpus} CPUs, {name}, short-lived threads of one call each; per round: seconds, "
                         f"threads/s in the slice, RSS MB, live threads",
                         "threads", "threads/s", [r["short_slices"] for r in rounds[name]], extra=("live",))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", nargs="*", default=[], metavar="NAME=DIR")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpus", default="2,4,8")
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--save-repeat", type=int, default=7)
    parser.add_argument("--part", choices=["all", "loads", "transforms", "saves", "large", "steady", "layouts"],
                        default="all")
    parser.add_argument("--busy", type=int, default=0, metavar="N", help="busy-loop processes on each pinned CPU")
    parser.add_argument("--rate-seconds", type=float, default=2.0, help="time of each row per second (/s)")
    parser.add_argument("--threads", type=int, default=16, help="threads of --part steady")
    parser.add_argument("--calls", type=int, default=1000000,
                        help="calls of --part steady, all threads together (0: none)")
    parser.add_argument("--short-threads", type=int, default=100000,
                        help="short-lived threads of --part steady, one call each (0: none)")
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
    print(f"part {args.part}, {args.rounds} rounds, busy loops on each pinned CPU: {args.busy}")
    builds = [tuple(b.split("=", 1)) for b in args.builds] or [("installed", "")]
    names = [name for name, _ in builds]
    with tempfile.TemporaryDirectory() as tmp:
        data_dir = args.data or tmp
        os.makedirs(data_dir, exist_ok=True)
        data_file = os.path.join(tmp, "data.json")
        with open(data_file, "w") as f:
            json.dump(make_data(data_dir, 2 * max(counts), args.part == "large"), f)
        results = {c: {name: [] for name in names} for c in counts}
        for round_number in range(args.rounds):
            # Every other round runs the builds in reverse, so that no build always runs first after the switch.
            order = builds if round_number % 2 == 0 else builds[::-1]
            for cpus in counts:
                for name, build_dir in order:
                    results[cpus][name].append(child_rows(args, build_dir, cpus, data_file, tmp))
        for name in names:
            print(f"{name}: quarn from {results[counts[0]][name][0]['quarn']}")
        for cpus in counts:
            if args.part == "steady":
                report_steady(cpus, names, results[cpus], args.threads)
            else:
                report(cpus, names, results[cpus])
            if args.part == "layouts":
                report_layouts(names, results[cpus])


if __name__ == "__main__":
    main()
