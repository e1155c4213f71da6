"""bench_jvol_save.py - lossless .jvol save time on 1 and 8 CPUs against .nii.gz saves and plain zstd.

Each CPU count runs in a fresh process pinned to that many CPUs (os.sched_setaffinity, as taskset does), so
the pool and zstd's workers start with only those CPUs in view. The volumes are the MRI-like 256x256x176
int16 head of bench_jvol.py and its float32 version.

  python3 bench/bench_jvol_save.py [--small] [--repeat N]

Per CPU count and volume: median lossless save_jvol time, quarn's .nii.gz save time, and libzstd compressing
the same voxel bytes at the lossless writer's level (12) two ways: the writer's own scheme (independent frames of
its 1 MiB pieces, one thread per CPU) and zstd's own multithreading (one frame in 2 MiB jobs, as many worker
threads as CPUs, none on one CPU); with the ratios jvol / .nii.gz, jvol / frames and jvol / zstd-mt, and the CPU
time of a save over its wall time (the CPUs it kept busy, which a shared machine may not give it); then the
lossless save's speed-up from 1 to 8 CPUs. Goal: at least 4x (a single-threaded save takes the same time on 1 and 8 CPUs).
Timings on a machine shared with other work are only as good as the CPUs left free; the load average is shown.
"""

import ctypes
import ctypes.util
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from bench_jvol import mri_like
from timing import child_command, median_seconds, volume_arguments

ZSTD_LEVEL = 12
ZSTD_C_COMPRESSION_LEVEL = 100
ZSTD_C_CHECKSUM_FLAG = 201
ZSTD_C_NB_WORKERS = 400
ZSTD_C_JOB_SIZE = 401
JOB_SIZE = 2 << 20  # zstd's default job is a few windows (tens of MB at this level): one or two per head volume
PIECE_SIZE = 1 << 20  # the jvol writer's frame piece (kFramePieceSize)


class Zstd:
    """One-shot ZSTD_compress2 through libzstd (ctypes releases the interpreter lock around each call)."""

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
        self.lib.ZSTD_createCCtx.restype = ctypes.c_void_p
        self.lib.ZSTD_freeCCtx.argtypes = [ctypes.c_void_p]
        self.lib.ZSTD_CCtx_setParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.lib.ZSTD_CCtx_setParameter.restype = ctypes.c_size_t
        self.lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
        self.lib.ZSTD_compressBound.restype = ctypes.c_size_t
        self.lib.ZSTD_compress2.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                            ctypes.c_size_t]
        self.lib.ZSTD_compress2.restype = ctypes.c_size_t
        self.lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        self.lib.ZSTD_isError.restype = ctypes.c_uint

    def compress(self, data, level, workers):
        """One frame with the content checksum, on `workers` zstd worker threads (0: the calling thread)."""
        cctx = self.lib.ZSTD_createCCtx()
        try:
            params = [(ZSTD_C_COMPRESSION_LEVEL, level), (ZSTD_C_CHECKSUM_FLAG, 1), (ZSTD_C_NB_WORKERS, workers)]
            for param, value in params + ([(ZSTD_C_JOB_SIZE, JOB_SIZE)] if workers else []):
                if self.lib.ZSTD_isError(self.lib.ZSTD_CCtx_setParameter(cctx, param, value)):
                    raise RuntimeError(f"zstd parameter {param}={value} refused")
            out = ctypes.create_string_buffer(self.lib.ZSTD_compressBound(len(data)))
            n = self.lib.ZSTD_compress2(cctx, out, len(out), data, len(data))
            if self.lib.ZSTD_isError(n):
                raise RuntimeError("zstd compression failed")
            return n
        finally:
            self.lib.ZSTD_freeCCtx(cctx)

    def compress_frames(self, data, level, pool):
        """Independent single-threaded frames of PIECE_SIZE pieces on `pool`, as the jvol writer makes them."""
        view = memoryview(data)
        pieces = [view[i:i + PIECE_SIZE].tobytes() for i in range(0, len(data), PIECE_SIZE)]
        return sum(pool.map(lambda piece: self.compress(piece, level, 0), pieces))


def run_child(shape, repeat):
    import nibabel as nib

    import quarn

    cpus = len(os.sched_getaffinity(0))
    zstd = Zstd()
    int16 = mri_like(shape)
    with tempfile.TemporaryDirectory() as tmp:
        nib.save(nib.Nifti1Image(int16, np.eye(4)), os.path.join(tmp, "head.nii"))
        images = {"int16": quarn.load(os.path.join(tmp, "head.nii")).materialize()}
        images["float32"] = images["int16"].with_dtype("float32")
        for name, image in images.items():
            jvol, gz = os.path.join(tmp, f"{name}.jvol"), os.path.join(tmp, f"{name}.nii.gz")
            raw = image.to_numpy_native().tobytes()
            cpu_before = os.times()
            t_jvol = median_seconds(lambda: quarn.save_jvol(image, jvol, lossless=True), repeat)
            cpu_after = os.times()
            # CPU seconds per save (all threads, the warm-up included) over its wall time: the CPUs it kept busy.
            busy = ((cpu_after.user - cpu_before.user + cpu_after.system - cpu_before.system) / (repeat + 1)) / t_jvol
            t_gz = median_seconds(lambda: image.save(gz), repeat)
            with ThreadPoolExecutor(cpus) as pool:
                t_frames = median_seconds(lambda: zstd.compress_frames(raw, ZSTD_LEVEL, pool), repeat)
            t_zstd = median_seconds(lambda: zstd.compress(raw, ZSTD_LEVEL, cpus if cpus > 1 else 0), repeat)
            assert np.array_equal(quarn.load(jvol).to_numpy_native(), image.to_numpy_native())
            print(f"{cpus:>4} {name:8} {t_jvol * 1e3:10.0f} {busy:8.1f} {t_gz * 1e3:10.0f} {t_frames * 1e3:10.0f} "
                  f"{t_zstd * 1e3:10.0f} {t_jvol / t_gz:10.2f} {t_jvol / t_frames:10.2f} {t_jvol / t_zstd:10.2f}",
                  flush=True)


def main():
    args, shape = volume_arguments(__doc__, 3, hidden={"--child": {"action": "store_true"}})
    if args.child:
        run_child(shape, args.repeat)
        return
    available = sorted(os.sched_getaffinity(0))
    print(f"volume {shape[0]}x{shape[1]}x{shape[2]}, median of {args.repeat} runs, {len(available)} CPUs available, "
          f"load average {os.getloadavg()[0]:.1f}; zstd level {ZSTD_LEVEL}")
    print(f"{'cpus':>4} {'dtype':8} {'jvol ms':>10} {'cpu/wall':>8} {'nii.gz ms':>10} {'frames ms':>10} "
          f"{'zstd-mt ms':>10} {'/nii.gz':>10} {'/frames':>10} {'/zstd-mt':>10}",
          flush=True)
    jvol_ms = {}
    for cpus in (1, 8):
        if cpus > len(available):
            print(f"{cpus:>4} skipped: only {len(available)} CPUs")
            continue
        pinned = set(available[:cpus])
        out = subprocess.run(child_command(__file__, args, "--child"), check=True, capture_output=True, text=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, pinned)).stdout
        print(out, end="", flush=True)
        for line in out.splitlines():
            fields = line.split()
            jvol_ms[cpus, fields[1]] = float(fields[2])
    for dtype in ("int16", "float32"):
        if (1, dtype) in jvol_ms and (8, dtype) in jvol_ms:
            speedup = jvol_ms[1, dtype] / jvol_ms[8, dtype]
            print(f"goal: {dtype} lossless save >= 4x faster on 8 CPUs than on 1: {speedup:.1f}x "
                  f"({'met' if speedup >= 4 else 'MISSED'})")

if __name__ == "__main__":
    main()
