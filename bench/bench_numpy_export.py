"""NumPy export benchmark: load + to_numpy() against nibabel, and the NiftiImage constructor against np.asfortranarray.

Usage: python3 bench/bench_numpy_export.py [--small] [--repeat N]
Prints one table of median times and the ratio peer / quarn (above 1 means quarn is faster).
"""
import gzip
import os
import tempfile

import nibabel as nib
import numpy as np

import quarn
from timing import median_ms, volume_arguments


def main():
    args, shape = volume_arguments(__doc__, repeat=7)

    rng = np.random.default_rng(0)
    volume_f32 = rng.standard_normal(shape).astype(np.float32)
    volume_i16 = rng.integers(-2000, 2000, size=shape, dtype=np.int16)
    rows = []

    with tempfile.TemporaryDirectory() as folder:
        def add_file_row(label, path):
            def quarn_load():
                return quarn.load(path).to_numpy()

            def nibabel_load():
                # mmap=False: nibabel reads the voxels into memory, as quarn's copy does.
                return nib.load(path, mmap=False).get_fdata(dtype=np.float32)

            assert np.array_equal(quarn_load(), nibabel_load())
            rows.append((label, median_ms(quarn_load, args.repeat), "nibabel, mmap=False",
                         median_ms(nibabel_load, args.repeat)))

        nii = os.path.join(folder, "f32.nii")
        nib.save(nib.Nifti1Image(volume_f32, np.eye(4)), nii)
        add_file_row("load + to_numpy(), .nii float32", nii)

        scaled = nib.Nifti1Image(volume_i16, np.eye(4))
        scaled.header.set_slope_inter(0.5, 10.0)
        nii_i16 = os.path.join(folder, "i16.nii")
        nib.save(scaled, nii_i16)
        add_file_row("load + to_numpy(), .nii int16 scaled", nii_i16)

        # gzip at level 6 as most tools write it.
        niigz = os.path.join(folder, "i16.nii.gz")
        with open(nii_i16, "rb") as source, open(niigz, "wb") as target:
            target.write(gzip.compress(source.read(), compresslevel=6))
        add_file_row("load + to_numpy(), .nii.gz int16 scaled", niigz)

    c_ordered = np.ascontiguousarray(volume_f32)
    rows.append(("NiftiImage(C-ordered float32)", median_ms(lambda: quarn.NiftiImage(c_ordered), args.repeat),
                 "np.asfortranarray", median_ms(lambda: np.asfortranarray(c_ordered), args.repeat)))

    print(f"volume {shape[0]}x{shape[1]}x{shape[2]}, median of {args.repeat} runs")
    print(f"{'operation':<42}{'quarn ms':>10}  {'peer':<28}{'peer ms':>10}{'ratio':>8}")
    for label, ours, peer, theirs in rows:
        print(f"{label:<42}{ours:>10.2f}  {peer:<28}{theirs:>10.2f}{theirs / ours:>8.2f}")


if __name__ == "__main__":
    main()
