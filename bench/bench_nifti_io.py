"""bench_nifti_io.py - quarn's NIfTI file input and output against nibabel and raw libdeflate.

One run, one table. Default sizes are a quick smoke run; --full uses a 256x256x176 int16 volume and .nii
files of 16 MiB and 1 GiB.

  python3 bench/bench_nifti_io.py [--full] [--runs N]

Cases:
  load .nii.gz + float32 array   quarn.load(p).to_numpy() vs nib.load(p).get_fdata(dtype=float32), and vs one
                                 raw libdeflate call over the same bytes (read included for both); one CPU.
  save .nii.gz                   NiftiImage.save vs nibabel.save, on 2 CPUs and on all CPUs (bench_gzip_save.py
                                 has the full table: int16 and float32 on 1, 2 and all CPUs, with file sizes).
  load .nii                      quarn.load of a small and a large file: the map costs nothing per byte.
"""

import argparse
import ctypes
import ctypes.util
import gzip
import os
import sys
import tempfile

import numpy as np

from bench_gzip_save import head_like as head_like_volume
from bench_gzip_save import saves_under_taskset
from timing import median_seconds


class RawLibdeflate:
    """libdeflate_gzip_decompress through ctypes: the floor any gzip loader can reach on one thread."""

    def __init__(self):
        name = ctypes.util.find_library("deflate")
        if name is None:
            raise RuntimeError("libdeflate shared library not found")
        self.lib = ctypes.CDLL(name)
        self.lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
        self.lib.libdeflate_gzip_decompress.argtypes = [
            ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
            ctypes.POINTER(ctypes.c_size_t)]
        self.decompressor = self.lib.libdeflate_alloc_decompressor()

    def read_and_decompress(self, path, out_size):
        with open(path, "rb") as f:
            data = f.read()
        out = np.empty(out_size, dtype=np.uint8)
        produced = ctypes.c_size_t(0)
        rc = self.lib.libdeflate_gzip_decompress(self.decompressor, data, len(data), out.ctypes.data, out_size,
                                                 ctypes.byref(produced))
        if rc != 0:
            raise RuntimeError(f"libdeflate returned {rc}")
        return out


def row(table, case, quarn_s, peer_name, peer_s, goal):
    table.append((case, quarn_s * 1e3, peer_name, peer_s * 1e3, peer_s / quarn_s, goal))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="256x256x176 volume and a 1 GiB .nii file")
    parser.add_argument("--runs", type=int, default=None, help="timed runs per case (median reported)")
    args = parser.parse_args()
    runs = args.runs or (7 if args.full else 3)
    shape = (256, 256, 176) if args.full else (96, 96, 64)
    big_nii_shape = (512, 512, 1024) if args.full else (256, 256, 256)  # float32: 1 GiB or 64 MiB

    all_cpus = sorted(os.sched_getaffinity(0))
    # Loads are compared on one CPU; quarn's pool is sized when first used, so pin before importing it.
    os.sched_setaffinity(0, all_cpus[:1])
    import nibabel as nib
    import quarn

    table = []
    with tempfile.TemporaryDirectory(prefix="quarn-bench-") as tmp:
        volume = head_like_volume(shape)
        affine = np.diag([1.0, 1.0, 1.2, 1.0])
        nii_path = os.path.join(tmp, "vol.nii")
        nib.save(nib.Nifti1Image(volume, affine), nii_path)
        with open(nii_path, "rb") as f:
            nii_bytes = f.read()
        gz_path = os.path.join(tmp, "vol.nii.gz")
        with open(gz_path, "wb") as f:
            f.write(gzip.compress(nii_bytes, compresslevel=6, mtime=0))
        print(f"volume {shape} int16: {len(nii_bytes) / 2**20:.1f} MiB, gzip level 6: "
              f"{os.path.getsize(gz_path) / 2**20:.1f} MiB; runs per case: {runs}")

        # Correctness before speed: both readers agree.
        ours = quarn.load(gz_path).to_numpy()
        theirs = nib.load(gz_path).get_fdata(dtype=np.float32)
        assert np.array_equal(ours, theirs), "quarn and nibabel disagree on the test volume"

        t_quarn = median_seconds(lambda: quarn.load(gz_path).to_numpy(), runs)
        t_quarn_load = median_seconds(lambda: quarn.load(gz_path), runs)
        t_nib = median_seconds(lambda: nib.load(gz_path).get_fdata(dtype=np.float32), runs)
        row(table, "load .nii.gz + float32 (1 CPU)", t_quarn, "nibabel get_fdata", t_nib, ">= 3x")
        try:
            raw = RawLibdeflate()
            t_raw = median_seconds(lambda: raw.read_and_decompress(gz_path, len(nii_bytes)), runs)
            row(table, "load .nii.gz + float32 (1 CPU)", t_quarn, "raw libdeflate", t_raw, ">= 0.8x")
            row(table, "load .nii.gz, no conversion (1 CPU)", t_quarn_load, "raw libdeflate", t_raw, ">= 0.8x")
        except (OSError, RuntimeError) as e:
            print(f"raw libdeflate comparison skipped: {e}")

        # Saving: the same volume, loaded by quarn (int16, undecoded) and by nibabel, each CPU count in a
        # fresh process under taskset (the pool sizes itself from the CPU mask it starts with).
        for cpus, label in ((all_cpus[:2], "2 CPUs"), (all_cpus, f"{len(all_cpus)} CPUs")):
            r = saves_under_taskset(cpus, "head", "int16", shape, runs, tmp)
            assert r["round_trip"], "quarn's .nii.gz does not decompress to the .nii bytes"
            row(table, f"save .nii.gz ({label})", r["quarn_s"], "nibabel save", r["nibabel_s"],
                ">= 3x" if len(cpus) == 2 else "grows")

        # .nii loads: the map makes a large file cost what a small one does.
        small_nii = os.path.join(tmp, "small.nii")
        big_nii = os.path.join(tmp, "big.nii")
        nib.save(nib.Nifti1Image(np.ones((256, 256, 64), np.float32), affine), small_nii)  # 16 MiB
        header = nib.Nifti1Header()
        header.set_data_shape(big_nii_shape)
        header.set_data_dtype(np.float32)
        header["vox_offset"] = 352
        with open(big_nii, "wb") as f:  # header, then a sparse data block: no time spent writing zeros
            f.write(header.binaryblock + b"\0" * 4)
            f.truncate(352 + int(np.prod(big_nii_shape)) * 4)
        t_small = median_seconds(lambda: quarn.load(small_nii), runs)
        t_big = median_seconds(lambda: quarn.load(big_nii), runs)
        t_small_nib = median_seconds(lambda: nib.load(small_nii), runs)
        t_big_nib = median_seconds(lambda: nib.load(big_nii), runs)
        big_mib = os.path.getsize(big_nii) / 2**20
        row(table, f"load .nii 16 MiB vs {big_mib:.0f} MiB", t_small, f"quarn {big_mib:.0f} MiB", t_big, "<= 2x apart")
        row(table, "load .nii 16 MiB", t_small, "nibabel (lazy)", t_small_nib, "-")
        row(table, f"load .nii {big_mib:.0f} MiB", t_big, "nibabel (lazy)", t_big_nib, "-")

    width = max(len(r[0]) for r in table)
    print(f"\n{'case':<{width}}  {'quarn ms':>10}  {'peer':<20} {'peer ms':>10}  {'peer/quarn':>10}  goal")
    for case, q_ms, peer, p_ms, ratio, goal in table:
        print(f"{case:<{width}}  {q_ms:>10.2f}  {peer:<20} {p_ms:>10.2f}  {ratio:>10.2f}  {goal}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
