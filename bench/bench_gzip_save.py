"""bench_gzip_save.py - .nii.gz saves of a 256x256x176 volume, quarn against nibabel, on 1, 2 and all CPUs.

Each CPU count runs in a fresh process started under `taskset -c`, as a job confined by its scheduler
would be: the thread pool sizes itself from the CPU mask it starts with. Both libraries save the same
int16 and float32 volumes (MRI-like: smooth anatomy, tissue classes, a bias field and noise); the table
shows the median time, the speed ratio, and each file's size, with quarn's relative to nibabel's.
Every quarn file is checked to decompress (Python's gzip) to the image nibabel reads back.

  python3 bench/bench_gzip_save.py [--runs N] [--cpus 1,2,8]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

from timing import FULL_SHAPE as SHAPE
from timing import median_seconds


def mri_like(shape, dtype):
    """A T1-like head: skull, CSF, folded grey and white matter, a receive-coil bias and Rician noise.

    int16 keeps the noisy background a scanner writes; float32 is a skull-stripped, normalised map with
    exact zeros outside the brain, as preprocessing leaves it.
    """
    nx, ny, nz = shape
    x, y, z = np.meshgrid(np.arange(nx, dtype=np.float32), np.arange(ny, dtype=np.float32),
                          np.arange(nz, dtype=np.float32), indexing="ij")
    cx, cy, cz = (x - nx / 2) / (nx * 0.40), (y - ny / 2) / (ny * 0.46), (z - nz / 2) / (nz * 0.44)
    r2 = cx * cx + cy * cy + cz * cz
    folds = (0.5 + 0.25 * np.sin(x * 0.21 + 1.3 * np.sin(y * 0.05)) * np.cos(y * 0.17)
             + 0.25 * np.sin(z * 0.19 + 0.8 * np.cos(x * 0.04)))
    rng = np.random.default_rng(0)
    if dtype == np.int16:
        tissue = np.where(folds > 0.55, 520.0, 760.0)
        tissue = np.where(r2 > 0.80, 120.0, tissue)
        tissue = np.where(r2 > 0.86, 250.0, tissue)
        tissue = np.where(r2 < 1.0, tissue * (1.0 + 0.15 * cx + 0.1 * cz * cz), 0.0)
        re = tissue + rng.normal(0, 12, shape)
        im = rng.normal(0, 12, shape)
        return np.rint(np.sqrt(re * re + im * im)).astype(np.int16)
    brain = (folds - 0.5) * 2.2 + 0.3 * cz + rng.normal(0, 0.08, shape)
    return np.where(r2 < 0.8, brain, 0.0).astype(np.float32)


def head_like(shape, dtype=np.int16):
    """The int16 volume of bench_nifti_io: a textured ellipsoid with mild noise in a zero background."""
    nx, ny, nz = shape
    x, y, z = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
    r2 = ((x - nx / 2) / (nx * 0.42)) ** 2 + ((y - ny / 2) / (ny * 0.45)) ** 2 + ((z - nz / 2) / (nz * 0.45)) ** 2
    tissue = 600 + 300 * np.sin(x * 0.07) * np.cos(y * 0.05) + 200 * np.sin(z * 0.11)
    noise = np.random.default_rng(0).integers(-8, 8, size=shape)
    return np.where(r2 < 1.0, tissue + noise, 0).astype(dtype)


VOLUMES = {"mri": mri_like, "head": head_like}


def child(volume_kind, dtype_name, shape, runs, tmp):
    """Times both saves in this process (already confined by taskset) and prints one JSON line."""
    import gzip

    import nibabel as nib
    import quarn

    dtype = np.int16 if dtype_name == "int16" else np.float32
    volume = VOLUMES[volume_kind](shape, dtype)
    src = os.path.join(tmp, f"src-{dtype_name}.nii")
    nib.save(nib.Nifti1Image(volume, np.diag([1.0, 1.0, 1.2, 1.0])), src)
    q_image = quarn.load(src)  # the stored type, undecoded, as a pipeline's output would be
    n_image = nib.load(src)
    n_image.get_fdata()  # nibabel saves from its cached array
    q_out = os.path.join(tmp, f"q-{dtype_name}.nii.gz")
    n_out = os.path.join(tmp, f"n-{dtype_name}.nii.gz")
    t_q = median_seconds(lambda: q_image.save(q_out), runs)
    t_n = median_seconds(lambda: nib.save(n_image, n_out), runs)
    with open(src, "rb") as f:
        nii = f.read()
    with gzip.open(q_out, "rb") as f:
        ok = f.read() == nii
    print(json.dumps({"quarn_s": t_q, "nibabel_s": t_n, "quarn_bytes": os.path.getsize(q_out),
                      "nibabel_bytes": os.path.getsize(n_out), "round_trip": ok,
                      "cpus": len(os.sched_getaffinity(0))}))


def saves_under_taskset(cpu_list, volume_kind, dtype_name, shape, runs, tmp):
    """Runs `child` in a fresh process confined to `cpu_list` (a list of CPU numbers); returns its figures."""
    out = subprocess.run(
        ["taskset", "-c", ",".join(str(c) for c in cpu_list), sys.executable, os.path.abspath(__file__),
         "--child", dtype_name, "--volume", volume_kind, "--shape", ",".join(str(n) for n in shape),
         "--runs", str(runs), "--tmp", tmp],
        check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cpus", default=None, help="comma-separated CPU counts (default 1,2,all)")
    parser.add_argument("--child", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--tmp", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--volume", default="mri", help=argparse.SUPPRESS)
    parser.add_argument("--shape", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        shape = tuple(int(n) for n in args.shape.split(",")) if args.shape else SHAPE
        child(args.volume, args.child, shape, args.runs, args.tmp)
        return 0
    if shutil.which("taskset") is None:
        print("taskset not found", file=sys.stderr)
        return 1

    all_cpus = sorted(os.sched_getaffinity(0))
    counts = [int(c) for c in args.cpus.split(",")] if args.cpus else sorted({1, 2, len(all_cpus)})
    rows = []
    with tempfile.TemporaryDirectory(prefix="quarn-save-bench-") as tmp:
        for dtype_name in ("int16", "float32"):
            for count in counts:
                rows.append((dtype_name, saves_under_taskset(all_cpus[:count], "mri", dtype_name, SHAPE, args.runs,
                                                             tmp)))

    mib = np.prod(SHAPE) / 2**20
    print(f"volume {SHAPE}; median of {args.runs} saves; nibabel writes zlib level 1, quarn ISA-L level 2")
    print(f"{'dtype':<8} {'CPUs':>4}  {'quarn ms':>9} {'nibabel ms':>10} {'speed-up':>8}  "
          f"{'quarn MiB':>9} {'nibabel MiB':>11} {'size ratio':>10}  round trip")
    for dtype_name, r in rows:
        print(f"{dtype_name:<8} {r['cpus']:>4}  {r['quarn_s'] * 1e3:>9.1f} {r['nibabel_s'] * 1e3:>10.1f} "
              f"{r['nibabel_s'] / r['quarn_s']:>8.2f}  {r['quarn_bytes'] / 2**20:>9.2f} "
              f"{r['nibabel_bytes'] / 2**20:>11.2f} {r['quarn_bytes'] / r['nibabel_bytes']:>10.3f}  "
              f"{'ok' if r['round_trip'] else 'MISMATCH'}")
    print(f"(raw data: {mib * 2:.0f} MiB int16, {mib * 4:.0f} MiB float32)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
