"""bench_jvol.py - .jvol file size and load time against .nii.gz (quarn, nibabel) and blosc2.

One run, one table per volume. Volumes are synthesised, anatomy-like (smooth structure plus noise):
an MRI-like 256x256x176 int16 head and a CT-like 512x512x300 int16 body in Hounsfield units.

  python3 bench/bench_jvol.py [--small] [--runs N]

Columns: file size (MiB and ratio to .jvol lossless) and median load time (ms and ratio to quarn .nii.gz).
Loads end with the voxels in memory in their stored type (quarn: load + to_numpy_native, nibabel:
np.asarray(dataobj), blosc2: open()[:]); quarn's bare load (voxels decoded or decompressed, not yet
exported) is shown too. The lossy file holds the float32 version of the volume (integer images are
only saved losslessly). Goals: lossless .jvol smaller than every lossless peer; its load within 2x of
quarn's .nii.gz load; load_jvol_downsampled by 2 at least 4x faster than a full load of the lossy file.
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np

from timing import median_seconds


def mri_like(shape, seed=0):
    """A T1-like head: skull shell, brain with grey/white texture, ventricles, zero background, Rician-ish noise."""
    rng = np.random.default_rng(seed)
    nx, ny, nz = shape
    x, y, z = np.meshgrid(np.linspace(-1, 1, nx, dtype=np.float32), np.linspace(-1, 1, ny, dtype=np.float32),
                          np.linspace(-1, 1, nz, dtype=np.float32), indexing="ij")
    r = np.sqrt((x / 0.85) ** 2 + (y / 0.95) ** 2 + (z / 0.9) ** 2)
    folds = np.sin(9 * x + 2 * np.sin(5 * y)) * np.cos(8 * y) * np.sin(7 * z + x)
    brain = 700 + 180 * folds + 60 * np.cos(3 * z)
    ventricles = ((x / 0.18) ** 2 + (y / 0.35) ** 2 + (z / 0.25) ** 2) < 1
    v = np.where(r < 0.86, brain, 0)
    v = np.where(ventricles, 250, v)
    v = np.where((r >= 0.86) & (r < 0.95), 1100, v)  # scalp and skull
    v = v + np.where(r < 0.95, rng.normal(0, 18, shape), np.abs(rng.normal(0, 6, shape)))
    return np.clip(v, 0, 4095).astype(np.int16)


def ct_like(shape, seed=1):
    """An abdomen/chest CT in HU: air outside, soft tissue, lungs, spine and ribs, 12 HU noise."""
    rng = np.random.default_rng(seed)
    nx, ny, nz = shape
    x, y, z = np.meshgrid(np.linspace(-1, 1, nx, dtype=np.float32), np.linspace(-1, 1, ny, dtype=np.float32),
                          np.linspace(0, 1, nz, dtype=np.float32), indexing="ij")
    body = (x / 0.8) ** 2 + (y / 0.6) ** 2 < 1
    lungs = (((np.abs(x) - 0.38) / 0.25) ** 2 + ((y + 0.05) / 0.35) ** 2 < 1) & (z > 0.5)
    spine = ((x / 0.08) ** 2 + ((y - 0.4) / 0.08) ** 2) < 1
    ribs = (np.abs((x / 0.75) ** 2 + (y / 0.55) ** 2 - 1) < 0.04) & (np.sin(z * 60) > 0.3) & (z > 0.45)
    organs = 40 + 25 * np.sin(6 * x) * np.cos(5 * y + 3 * z)
    v = np.full(shape, -1000, np.float32)
    v = np.where(body, organs, v)
    v = np.where(body & lungs, -820 + 40 * np.sin(20 * x * y), v)
    v = np.where(spine | ribs, 700 + 300 * np.cos(30 * z), v)
    v = v + rng.normal(0, 12, shape)
    return np.clip(v, -1024, 3071).astype(np.int16)


def mib(n):
    return n / 2 ** 20


def bench_volume(name, values, runs, tmp):
    import blosc2
    import nibabel as nib
    import quarn

    paths = {k: os.path.join(tmp, f"{name}.{k}") for k in
             ["nii", "lossless.jvol", "lossy60.jvol", "quarn.nii.gz", "nibabel.nii.gz", "b2nd"]}
    # The int16 image comes from a plain .nii (the NiftiImage constructor takes float32 arrays).
    nib.save(nib.Nifti1Image(values, np.eye(4)), paths["nii"])
    image = quarn.load(paths["nii"]).materialize()
    as_float = image.with_dtype("float32")

    t0 = time.perf_counter()
    quarn.save_jvol(image, paths["lossless.jvol"], lossless=True)
    save_lossless = time.perf_counter() - t0
    t0 = time.perf_counter()
    quarn.save_jvol(as_float, paths["lossy60.jvol"], quality=60)
    save_lossy = time.perf_counter() - t0
    image.save(paths["quarn.nii.gz"])
    nib.save(nib.Nifti1Image(values, np.eye(4)), paths["nibabel.nii.gz"])
    blosc2.asarray(values, urlpath=paths["b2nd"], mode="w")

    loads = {
        "quarn .jvol lossless": lambda: quarn.load(paths["lossless.jvol"]).to_numpy_native(),
        "quarn .jvol lossy q60": lambda: quarn.load(paths["lossy60.jvol"]).to_numpy_native(),
        "quarn .nii.gz": lambda: quarn.load(paths["quarn.nii.gz"]).to_numpy_native(),
        "nibabel .nii.gz": lambda: np.asarray(nib.load(paths["nibabel.nii.gz"]).dataobj),
        "blosc2 default": lambda: blosc2.open(paths["b2nd"])[:],
    }
    files = {
        "quarn .jvol lossless": paths["lossless.jvol"], "quarn .jvol lossy q60": paths["lossy60.jvol"],
        "quarn .nii.gz": paths["quarn.nii.gz"], "nibabel .nii.gz": paths["nibabel.nii.gz"],
        "blosc2 default": paths["b2nd"],
    }
    bare = {
        "quarn .jvol lossless": lambda: quarn.load(paths["lossless.jvol"]),
        "quarn .jvol lossy q60": lambda: quarn.load(paths["lossy60.jvol"]),
        "quarn .nii.gz": lambda: quarn.load(paths["quarn.nii.gz"]),
    }

    # Correctness of what is timed.
    assert np.array_equal(loads["quarn .jvol lossless"](), values)
    assert np.array_equal(loads["nibabel .nii.gz"](), values) and np.array_equal(loads["blosc2 default"](), values)
    lossy = loads["quarn .jvol lossy q60"]().astype(np.float64)
    error = lossy - values
    psnr = 20 * np.log10(float(values.max()) - float(values.min())) - 10 * np.log10(np.mean(error ** 2))

    sizes = {k: os.path.getsize(p) for k, p in files.items()}
    times = {k: median_seconds(fn, runs) for k, fn in loads.items()}
    bare_times = {k: median_seconds(fn, runs) for k, fn in bare.items()}
    full_lossy = median_seconds(lambda: quarn.load(paths["lossy60.jvol"]), runs)
    down2 = median_seconds(lambda: quarn.load_jvol_downsampled(paths["lossy60.jvol"], 2), runs)

    raw = values.nbytes
    print(f"\n{name}: {values.shape} {values.dtype}, {mib(raw):.1f} MiB raw; "
          f"save_jvol lossless {save_lossless * 1e3:.0f} ms, lossy q60 {save_lossy * 1e3:.0f} ms; "
          f"lossy q60 PSNR {psnr:.1f} dB, max error {np.abs(error).max():.1f}")
    print(f"{'file':24} {'MiB':>8} {'x raw':>7} {'/jvol ll':>9} {'load ms':>9} {'/nii.gz':>8} {'bare ms':>9}")
    ref_size, ref_time = sizes["quarn .jvol lossless"], times["quarn .nii.gz"]
    for k in files:
        bare_text = f"{bare_times[k] * 1e3:9.1f}" if k in bare_times else f"{'':9}"
        print(f"{k:24} {mib(sizes[k]):8.2f} {raw / sizes[k]:7.2f} {sizes[k] / ref_size:9.2f} "
              f"{times[k] * 1e3:9.1f} {times[k] / ref_time:8.2f} {bare_text}")
    lossless_peers = ["quarn .nii.gz", "nibabel .nii.gz", "blosc2 default"]
    smallest_peer = min(sizes[k] for k in lossless_peers)
    print(f"goal: lossless .jvol smaller than every lossless peer: {sizes['quarn .jvol lossless'] / smallest_peer:.2f}x "
          f"the smallest ({'met' if sizes['quarn .jvol lossless'] < smallest_peer else 'MISSED'})")
    ratio = times["quarn .jvol lossless"] / times["quarn .nii.gz"]
    bare_ratio = bare_times["quarn .jvol lossless"] / bare_times["quarn .nii.gz"]
    print(f"goal: lossless .jvol load within 2x of quarn .nii.gz: {ratio:.2f}x with export, {bare_ratio:.2f}x bare "
          f"({'met' if ratio <= 2 else 'MISSED'})")
    speedup = full_lossy / down2
    print(f"goal: load_jvol_downsampled(2) >= 4x faster than a full load: {full_lossy * 1e3:.1f} ms / "
          f"{down2 * 1e3:.1f} ms = {speedup:.1f}x ({'met' if speedup >= 4 else 'MISSED'})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="quarter-size volumes for a quick run")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per case (median reported)")
    args = parser.parse_args()
    shapes = {"MRI-like": (256, 256, 176), "CT-like": (512, 512, 300)}
    if args.small:
        shapes = {k: tuple(max(8, n // 4) for n in s) for k, s in shapes.items()}
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} CPUs, median of {args.runs} runs")
    with tempfile.TemporaryDirectory() as tmp:
        bench_volume("MRI-like", mri_like(shapes["MRI-like"]), args.runs, tmp)
        bench_volume("CT-like", ct_like(shapes["CT-like"]), args.runs, tmp)


if __name__ == "__main__":
    main()
