"""Loader benchmark: patches/s of FastLoader and TrainingDataLoader against MONAI (Dataset + RandSpatialCropd +
ThreadDataLoader) and TorchIO (Queue with UniformSampler) at equal worker counts, and against the physical limit:
decompressing the same files on the same cores. Also the peak resident memory of each loader's process tree.

Usage: python3 bench/bench_loader.py [--data DIR] [--small] [--epochs N] [--workers 2 8]
Volumes: 16 int16 256 x 256 x 176 head-like volumes (4 of 128 x 128 x 88 with --small) as .nii.gz (nibabel's
default gzip), Mgzip and .nii, written once into DIR and reused. Patches of 96^3 (48^3 with --small), one per
volume per epoch for every loader (TrainingDataLoader also with 8 per volume). Each measurement runs in its own
process pinned to as many CPUs as workers; the first epoch is a warm-up (page cache, pools, worker start-up).
Ratios above 1 mean quarn delivers more patches per second; "limit / FastLoader" is the goal's ratio (at most 1.5),
the limit being libdeflate on every file with reused buffers, one thread per worker.
MONAI and TorchIO rows are skipped when those packages are not installed.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np


# ---- Data -------------------------------------------------------------------------------------------

def head_volume(shape, seed):
    """A head-like int16 volume: an ellipsoid of tissue with smooth structure and scanner noise, air around it."""
    rng = np.random.default_rng(seed)
    axes = [np.linspace(-1, 1, n, dtype=np.float32) for n in shape]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    r = (x / 0.85) ** 2 + (y / 0.9) ** 2 + (z / 0.8) ** 2
    tissue = (r < 1).astype(np.float32)
    structure = 600 + 250 * np.sin(6 * x + seed) * np.cos(5 * y) + 150 * np.sin(9 * z) + 300 * (r < 0.5)
    noise = rng.normal(0, 25, shape).astype(np.float32)
    return np.clip(tissue * structure + noise * (0.3 + tissue), 0, 4000).astype(np.int16)


def make_data(directory, count, shape):
    import nibabel as nib

    import quarn

    os.makedirs(directory, exist_ok=True)
    files = {"gz": [], "mgz": [], "nii": []}
    for i in range(count):
        stem = os.path.join(directory, f"vol{i:02d}")
        paths = {"nii": stem + ".nii", "gz": stem + ".nii.gz", "mgz": stem + ".nii.mgz"}
        if not all(os.path.exists(p) for p in paths.values()):
            image = nib.Nifti1Image(head_volume(shape, i), np.diag([1.0, 1.0, 1.2, 1.0]))
            nib.save(image, paths["nii"])
            nib.save(image, paths["gz"])
            quarn.convert_to_mgzip(paths["nii"], paths["mgz"])
        for kind, path in paths.items():
            files[kind].append(path)
    return files


# ---- Memory of the process tree ---------------------------------------------------------------

def tree_rss_bytes(pid):
    """Resident memory of a process and all its descendants."""
    total, stack = 0, [pid]
    while stack:
        p = stack.pop()
        try:
            with open(f"/proc/{p}/status") as status:
                total += next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) * 1024
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as children:
                    stack += [int(c) for c in children.read().split()]
        except (OSError, StopIteration):
            pass
    return total


class PeakRss:
    """Samples the tree's resident memory every 20 ms while running."""

    def __init__(self):
        self.peak, self._stop = 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, tree_rss_bytes(os.getpid()))
            time.sleep(0.02)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


# ---- One measurement (in a pinned child process) ----------------------------------------------------

def epoch_runner(loader, kind, paths, workers, patch):
    """A function running one epoch and returning the number of patches it delivered."""
    size = [patch] * 3
    if loader == "quarn FastLoader":
        import quarn
        mgzip_threads = 1 if kind == "mgz" else 0

        def run():
            n = 0
            for item in quarn.FastLoader(paths, size, prefetch=2 * workers, workers=workers,
                                         mgzip_threads=mgzip_threads):
                item.to_numpy_native()
                n += 1
            return n
        return run
    if loader.startswith("quarn TrainingDataLoader"):
        import quarn
        per_volume = int(loader.split("x")[-1])
        tdl = quarn.TrainingDataLoader(paths, size, per_volume, [0, 0, 0], True)

        def run():
            n = 0
            for item in tdl:
                item.to_numpy_native()
                n += 1
            return n
        return run
    if loader == "MONAI":
        from monai.data import Dataset, ThreadDataLoader
        from monai.transforms import Compose, EnsureChannelFirstd, LoadImaged, RandSpatialCropd
        transform = Compose([LoadImaged("img", image_only=True), EnsureChannelFirstd("img"),
                             RandSpatialCropd("img", roi_size=size, random_size=False)])
        data = ThreadDataLoader(Dataset([{"img": p} for p in paths], transform), batch_size=1, shuffle=True,
                                num_workers=workers, persistent_workers=True)
        return lambda: sum(1 for _ in data)
    if loader == "TorchIO":
        import torch
        import torchio as tio
        subjects = tio.SubjectsDataset([tio.Subject(img=tio.ScalarImage(p)) for p in paths])
        queue = tio.Queue(subjects, max_length=2 * workers, samples_per_volume=1, sampler=tio.UniformSampler(patch),
                          num_workers=workers, shuffle_subjects=True, shuffle_patches=True, verbose=False)
        data = torch.utils.data.DataLoader(queue, batch_size=1, num_workers=0)
        return lambda: sum(1 for _ in data)
    if loader == "limit":
        return decompression_limit(kind, paths, workers)
    raise ValueError(loader)


def decompression_limit(kind, paths, workers):
    """Reading and decompressing every file on `workers` threads, each with its own libdeflate decompressor and
    reused buffers: what any loader of these files must at least do. (ctypes releases the interpreter lock
    around each call.)"""
    import ctypes
    import ctypes.util
    import struct
    from concurrent.futures import ThreadPoolExecutor

    lib = ctypes.CDLL(ctypes.util.find_library("deflate"))
    lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
    for name in ("libdeflate_gzip_decompress", "libdeflate_deflate_decompress"):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                       ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
    largest = max(os.path.getsize(p) for p in paths)
    state = threading.local()

    def buffers():
        if not hasattr(state, "decompressor"):
            state.decompressor = lib.libdeflate_alloc_decompressor()
            state.compressed = bytearray(largest)
            state.output = bytearray(1 << 20)
        return state

    def address(buffer, offset=0):
        return ctypes.addressof(ctypes.c_char.from_buffer(buffer, offset))

    def inflate(t, data_offset, data_size, out_offset, out_size, gzip_member):
        done = ctypes.c_size_t()
        call = lib.libdeflate_gzip_decompress if gzip_member else lib.libdeflate_deflate_decompress
        rc = call(t.decompressor, address(t.compressed, data_offset), data_size, address(t.output, out_offset),
                  out_size, ctypes.byref(done))
        assert rc == 0 and done.value == out_size, rc

    def read(path):
        t = buffers()
        with open(path, "rb", buffering=0) as f:
            n = f.readinto(t.compressed)
        if kind == "gz":
            size = struct.unpack_from("<I", t.compressed, n - 4)[0]
            if len(t.output) < size:
                t.output = bytearray(size)
            inflate(t, 0, n, 0, size, True)
            return 1
        members, pos, total = [], 0, 0  # Mgzip: every member's deflate data, located by its recorded size
        while pos < n:
            member = struct.unpack_from("<I", t.compressed, pos + 16)[0]
            size = struct.unpack_from("<I", t.compressed, pos + member - 4)[0]
            members.append((pos + 20, member - 28, total, size))
            pos, total = pos + member, total + size
        if len(t.output) < total:
            t.output = bytearray(total)
        for m in members:
            inflate(t, *m, False)
        return 1

    pool = ThreadPoolExecutor(workers)
    return lambda: sum(pool.map(read, paths))


def measure(loader, kind, paths, workers, patch, epochs):
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:workers])
    if loader in ("MONAI", "TorchIO"):
        import torch  # only the peers pay for importing it
        torch.set_num_threads(workers)
    with PeakRss() as memory:
        run = epoch_runner(loader, kind, paths, workers, patch)
        run()  # warm-up
        start = time.perf_counter()
        patches = sum(run() for _ in range(epochs))
        seconds = time.perf_counter() - start
    return {"rate": patches / seconds, "rss_mb": memory.peak / 2 ** 20}


def in_child(loader, kind, paths, workers, patch, epochs):
    args = json.dumps([loader, kind, paths, workers, patch, epochs])
    out = subprocess.run([sys.executable, __file__, "--child", args], capture_output=True, text=True)
    if out.returncode != 0:
        print(f"  {loader} {kind} x{workers} failed: {out.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def available(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "quarn-bench-loader"))
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--epochs", type=int, default=3)
    parser.add_argument("--workers", type=int, nargs="+", default=[2, 8])
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(*json.loads(args.child))))
        return

    count, shape, patch = (4, (128, 128, 88), 48) if args.small else (16, (256, 256, 176), 96)
    files = make_data(args.data + ("-small" if args.small else ""), count, shape)
    peers = [p for p, m in (("MONAI", "monai"), ("TorchIO", "torchio")) if available(m)]
    cpus = len(os.sched_getaffinity(0))
    print(f"{count} volumes {shape} int16, patches {patch}^3, {args.epochs} epochs after a warm-up, {cpus} CPUs")
    print(f"{'files':5} {'workers':>7}  {'loader':30} {'patches/s':>10} {'peak RSS MB':>12}  ratios")
    for kind in ("gz", "mgz", "nii"):
        for workers in [w for w in args.workers if w <= cpus]:
            loaders = []
            if kind != "nii":
                loaders += ["quarn FastLoader"]  # it reads compressed volumes only
            if kind != "mgz":
                loaders += ["quarn TrainingDataLoader x1", "quarn TrainingDataLoader x8"]  # no Mgzip reader
                loaders += peers  # nibabel and SimpleITK read neither Mgzip
            if kind != "nii":
                loaders += ["limit"]
            results = {name: in_child(name, kind, files[kind], workers, patch, args.epochs) for name in loaders}
            fast = results.get("quarn FastLoader")
            for name, r in results.items():
                if r is None:
                    continue
                notes = []
                if name.startswith("quarn"):
                    for peer in peers:
                        if results.get(peer):
                            notes.append(f"x{r['rate'] / results[peer]['rate']:.2f} vs {peer}")
                if name == "limit" and fast:
                    notes.append(f"limit / FastLoader = {r['rate'] / fast['rate']:.2f}")
                print(f"{kind:5} {workers:>7}  {name:30} {r['rate']:>10.1f} {r['rss_mb']:>12.0f}  {', '.join(notes)}")


if __name__ == "__main__":
    main()
