"""bench_files.py - Mgzip loads and saves, cropped reads and crop planning of a 256x256x176 volume, against peers.

- Mgzip load with 1, 2 and 8 threads against quarn's .nii.gz load, against the single-thread libdeflate
  rate over the same members (the `deflate` package), and against `bgzip -@N -d` of a BGZF file of the
  same bytes; Mgzip save with 2 and 8 threads against `bgzip -@N` and quarn's .nii.gz save.
- A 96^3 patch through load_cropped from .nii (against nibabel slicing its memmap proxy and a plain copy
  of the patch's bytes) and from .nii.gz with a warm decompression cache.
- compute_crop_regions on a label map with 1% foreground against MONAI RandCropByPosNegLabel's planning.

Peers that are not installed are skipped (pip install deflate; pip install --no-deps monai).

  python3 bench/bench_files.py [--runs N]
"""

import argparse
import os
import shutil
import struct
import subprocess
import tempfile

import numpy as np

import quarn
from bench_gzip_save import mri_like
from timing import FULL_SHAPE as SHAPE
from timing import median_seconds

PATCH = 96


def members(data):
    """(deflate bytes, ISIZE) of each Mgzip member, from the recorded sizes."""
    out, pos = [], 0
    while pos < len(data):
        size = struct.unpack_from("<I", data, pos + 16)[0]
        out.append((data[pos + 20:pos + size - 8], struct.unpack_from("<I", data, pos + size - 4)[0]))
        pos += size
    return out


def row(name, seconds, reference=None, mib=None, quarn_time=None):
    """A timing; `reference` (a peer's time) gives peer / this for a quarn row, `quarn_time` the same for a peer row."""
    extra = f"   {mib / seconds:8.0f} MiB/s" if mib else ""
    ratio = f"   x{reference / seconds:6.2f}" if reference else ""
    if quarn_time:
        ratio = f"   quarn ahead x{seconds / quarn_time:6.2f}"
    print(f"  {name:<52} {seconds * 1e3:9.2f} ms{extra}{ratio}")


def bench_mgzip(tmp, runs):
    image = quarn.NiftiImage(mri_like(SHAPE, np.int16).astype(np.float32)).with_dtype("i16")
    nii, gz, mgz = (os.path.join(tmp, n) for n in ("v.nii", "v.nii.gz", "v.nii.mgz"))
    image.save(nii)
    image.save(gz)
    quarn.save_mgzip(image, mgz)
    mib = os.path.getsize(nii) / 2**20
    print(f"Mgzip, int16 {SHAPE}: .nii {mib:.1f} MiB, .nii.mgz {os.path.getsize(mgz) / 2**20:.1f} MiB, "
          f".nii.gz {os.path.getsize(gz) / 2**20:.1f} MiB; ratios are peer time / quarn time")

    gz_load = median_seconds(lambda: quarn.load(gz), runs)
    row("quarn .nii.gz load", gz_load, mib=mib)
    try:
        import deflate
        parts = members(open(mgz, "rb").read())
        one_thread = median_seconds(lambda: [deflate.deflate_decompress(d, n) for d, n in parts], runs)
        row("libdeflate, one thread, same members", one_thread, mib=mib)
    except ImportError:
        one_thread = None
    bgzf = os.path.join(tmp, "v.bgzf.gz")
    has_bgzip = shutil.which("bgzip") is not None
    if has_bgzip:
        with open(bgzf, "wb") as out:
            subprocess.run(["bgzip", "-c", nii], stdout=out, check=True)
    for threads in (1, 2, 8):
        t = median_seconds(lambda: quarn.load_mgzip(mgz, threads), runs)
        row(f"quarn load_mgzip, {threads} threads (vs .nii.gz load)", t, gz_load, mib)
        if one_thread:
            print(f"    rate / ({threads} x one-thread libdeflate rate): {one_thread / (threads * t):.2f} (goal >= 0.7)")
        if has_bgzip:
            b = median_seconds(lambda: subprocess.run(["bgzip", f"-@{threads}", "-d", "-c", bgzf],
                                                   stdout=subprocess.DEVNULL, check=True), runs)
            row(f"  bgzip -@{threads} -d", b, mib=mib, quarn_time=t)

    gz_save = median_seconds(lambda: image.save(os.path.join(tmp, "s.nii.gz")), runs)
    row("quarn .nii.gz save (all processors)", gz_save, mib=mib)
    for threads in (2, 8):
        t = median_seconds(lambda: quarn.save_mgzip(image, os.path.join(tmp, "s.nii.mgz"), threads), runs)
        row(f"quarn save_mgzip, {threads} threads (vs .nii.gz save)", t, gz_save, mib)
        if has_bgzip:
            out = os.path.join(tmp, "s.bgzf.gz")
            b = median_seconds(lambda: subprocess.run(f"bgzip -@{threads} -c {nii} > {out}", shell=True, check=True), runs)
            row(f"  bgzip -@{threads}", b, mib=mib, quarn_time=t)
            print(f"    sizes: mgzip {os.path.getsize(os.path.join(tmp, 's.nii.mgz')) / 2**20:.1f} MiB,"
                  f" bgzf {os.path.getsize(out) / 2**20:.1f} MiB")
    return image, nii, gz


def bench_crop(nii, gz, runs):
    start = [80, 70, 40]
    print(f"\n96^3 patch at {start} of int16 {SHAPE}; ratios are peer time / quarn time")
    quarn_nii = median_seconds(lambda: quarn.load_cropped(nii, start, [PATCH] * 3), runs)
    row("quarn load_cropped .nii", quarn_nii)
    box = tuple(slice(s, s + PATCH) for s in start)
    source = np.asarray(quarn.load(nii).to_numpy_native())
    contiguous = np.ascontiguousarray(source[box])
    copy = median_seconds(lambda: contiguous.copy(), runs * 5)
    row("plain copy of the patch's bytes (goal: quarn within x2)", copy)
    print(f"    quarn / copy: {quarn_nii / copy:.2f}")
    try:
        import nibabel
        proxy = nibabel.load(nii).dataobj
        nib = median_seconds(lambda: np.asarray(proxy[box]), runs)
        row("nibabel proxy slicing", nib, quarn_time=quarn_nii)
    except ImportError:
        pass
    quarn.load_cropped(gz, start, [PATCH] * 3)  # warm the cache
    warm = median_seconds(lambda: quarn.load_cropped(gz, start, [PATCH] * 3), runs)
    row("quarn load_cropped .nii.gz, warm cache", warm)


def bench_planning(tmp, runs):
    rng = np.random.default_rng(5)
    label = np.zeros(SHAPE, np.float32)
    # ~1% foreground in a few blobs, as organs or tumours in a CT label map.
    x, y, z = np.ogrid[:SHAPE[0], :SHAPE[1], :SHAPE[2]]
    for cx, cy, cz, r in ((90, 120, 80, 22), (170, 110, 95, 17), (128, 180, 60, 12)):
        label[(x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2 < r * r] = 1
    print(f"\ncompute_crop_regions, label {SHAPE}, {label.mean() * 100:.2f}% foreground, 8 patches of 96^3")
    image_path, label_path = os.path.join(tmp, "img.nii"), os.path.join(tmp, "lab.nii")
    quarn.NiftiImage(rng.normal(size=SHAPE).astype(np.float32)).save(image_path)
    quarn.NiftiImage(label).save(label_path)
    ours = median_seconds(lambda: quarn.compute_crop_regions(image_path, label_path, [PATCH] * 3, 8, seed=1), runs)
    row("quarn compute_crop_regions (two .nii files)", ours)
    try:
        import torch
        from monai.transforms import RandCropByPosNegLabel
    except ImportError:
        print("  MONAI not installed: skipped")
        return
    cropper = RandCropByPosNegLabel(spatial_size=(PATCH,) * 3, pos=1, neg=1, num_samples=8)
    cropper.set_random_state(1)
    tensor = torch.from_numpy(label[None])
    monai = median_seconds(lambda: cropper.randomize(label=tensor), runs)
    row("MONAI RandCropByPosNegLabel.randomize (in memory)", monai, quarn_time=ours)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    print(f"quarn {getattr(quarn, '__version__', '')}, {os.cpu_count()} CPUs")
    with tempfile.TemporaryDirectory() as tmp:
        _, nii, gz = bench_mgzip(tmp, args.runs)
        bench_crop(nii, gz, args.runs)
        bench_planning(tmp, args.runs)


if __name__ == "__main__":
    main()
