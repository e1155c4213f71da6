"""Tensor export benchmark: load_to_torch and to_jax against nibabel (+ torch.from_numpy / jnp.asarray) and MONAI.

Usage: python3 bench/bench_tensor.py [--small] [--repeat N]
Prints one table of median times and the ratio peer / quarn (above 1 means quarn is faster).
MONAI rows appear only where MONAI imports (pip install monai --no-deps keeps the installed torch).
"""
import gzip
import os
import tempfile

import nibabel as nib
import numpy as np
import torch

import quarn
from timing import median_ms, volume_arguments


def head_phantom(shape, rng):
    """An int16 volume shaped like a head scan: a textured ellipsoid in a zero background, so it compresses
    as MRI and CT files do (random noise hardly compresses and measures nothing but inflate speed)."""
    x, y, z = np.meshgrid(*[np.linspace(-1, 1, n, dtype=np.float32) for n in shape], indexing="ij")
    r = np.sqrt((x / 0.8) ** 2 + (y / 0.9) ** 2 + (z / 0.85) ** 2)
    return np.where(r < 1, 600 + 400 * np.cos(6 * r) + rng.normal(0, 20, shape), 0).astype(np.int16)


def monai_loader():
    try:
        from monai.transforms import Compose, EnsureType, LoadImage
    except ImportError:
        return None
    pipeline = Compose([LoadImage(image_only=True), EnsureType(data_type="tensor")])
    return lambda path: pipeline(path)


def main():
    args, shape = volume_arguments(__doc__, repeat=7)

    rng = np.random.default_rng(0)
    volume_i16 = head_phantom(shape, rng)
    noise_i16 = rng.integers(-2000, 2000, size=shape, dtype=np.int16)
    volume_f32 = rng.standard_normal(shape).astype(np.float32)
    monai = monai_loader()
    rows = []

    def row(label, ours, peer, theirs):
        rows.append((label, median_ms(ours, args.repeat), peer, median_ms(theirs, args.repeat)))

    with tempfile.TemporaryDirectory() as folder:
        def save(name, volume, compress=False):
            path = os.path.join(folder, name)
            nib.save(nib.Nifti1Image(volume, np.eye(4)), path)
            if compress:
                with open(path, "rb") as source, open(path + ".gz", "wb") as target:
                    target.write(gzip.compress(source.read(), compresslevel=6))  # level 6, as most tools write
                path += ".gz"
            return path

        nii_i16 = save("i16.nii", volume_i16)
        niigz_i16 = save("i16.nii", volume_i16, compress=True)
        niigz_noise = save("noise.nii", noise_i16, compress=True)
        nii_f32 = save("f32.nii", volume_f32)

        for label, path in [(".nii.gz int16", niigz_i16), (".nii.gz int16 noise", niigz_noise),
                            (".nii int16", nii_i16), (".nii float32", nii_f32)]:
            # nibabel as most code calls it: get_fdata's default float64.
            def nibabel_torch(path=path):
                return torch.from_numpy(nib.load(path).get_fdata())

            def quarn_torch(path=path):
                return quarn.load_to_torch(path)

            assert np.array_equal(quarn_torch().double().numpy(), nibabel_torch().numpy())
            row(f"load_to_torch, {label}", quarn_torch, "nibabel get_fdata+from_numpy", nibabel_torch)
            if monai is not None:
                assert np.array_equal(quarn_torch().float().numpy(), monai(path).float().numpy())
                row(f"load_to_torch, {label}", quarn_torch, "MONAI LoadImage+EnsureType",
                    lambda path=path: monai(path))

        try:
            import jax.numpy as jnp
        except ImportError:
            jnp = None
        if jnp is not None:
            for label, path in [(".nii.gz int16", niigz_i16), (".nii float32", nii_f32)]:
                def quarn_jax(path=path):
                    return quarn.load(path).to_jax().block_until_ready()

                def nibabel_jax(path=path):
                    return jnp.asarray(nib.load(path).get_fdata()).block_until_ready()

                assert np.array_equal(np.asarray(quarn_jax()), np.asarray(nibabel_jax()))
                row(f"load + to_jax, {label}", quarn_jax, "jnp.asarray(nibabel get_fdata)", nibabel_jax)

    print(f"volume {shape[0]}x{shape[1]}x{shape[2]}, median of {args.repeat} runs")
    print("int16 volumes: a head-like phantom, and uniform noise (incompressible: inflate speed alone)")
    print(f"{'operation':<40}{'quarn ms':>10}  {'peer':<32}{'peer ms':>10}{'ratio':>8}")
    for label, ours, peer, theirs in rows:
        print(f"{label:<40}{ours:>10.2f}  {peer:<32}{theirs:>10.2f}{theirs / ours:>8.2f}")


if __name__ == "__main__":
    main()
