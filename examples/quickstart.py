"""quarn quickstart: build a volume, save it as .nii and .nii.gz, load both, export to NumPy, convert types,
normalise, and run a load -> reorient -> resample -> crop -> z-normalise -> clamp -> save chain."""
import os
import tempfile
import time

import numpy as np

import quarn


def timed(label, action):
    start = time.perf_counter()
    result = action()
    print(f"  {label:<34} {(time.perf_counter() - start) * 1e3:8.2f} ms")
    return result


def describe(name, image):
    print(f"{name}: shape={image.shape} dtype={image.dtype} orientation={image.orientation} "
          f"spacing={image.spacing} materialized={image.is_materialized()} zero-copy={image.can_zero_copy()}")


def main():
    # A synthetic 3-D volume: a bright sphere on a gradient, 1 mm x 1 mm x 2 mm voxels.
    shape = (192, 192, 128)
    x, y, z = np.meshgrid(*(np.linspace(-1, 1, n, dtype=np.float32) for n in shape), indexing="ij")
    volume = (1000 * (x * x + y * y + z * z < 0.5) + 100 * x).astype(np.float32)
    affine = np.diag([1.0, 1.0, 2.0, 1.0])
    affine[:3, 3] = [-96.0, -96.0, -128.0]

    print(f"quarn exports {len(quarn.__all__)} names: {', '.join(quarn.__all__)}")
    image = timed("NiftiImage(array, affine)", lambda: quarn.NiftiImage(volume, affine=affine.tolist()))
    describe("built", image)

    with tempfile.TemporaryDirectory() as folder:
        nii = os.path.join(folder, "volume.nii")
        niigz = os.path.join(folder, "volume.nii.gz")
        print("steps:")
        timed("save .nii", lambda: image.save(nii))
        timed("save .nii.gz", lambda: image.save(niigz))
        print(f"  sizes: .nii {os.path.getsize(nii) / 1e6:.1f} MB, .nii.gz {os.path.getsize(niigz) / 1e6:.1f} MB")

        mapped = timed("load .nii (memory map)", lambda: quarn.load(nii))
        compressed = timed("load .nii.gz (decompress)", lambda: quarn.load(niigz))
        view = timed("to_numpy(copy=False) zero-copy", lambda: mapped.to_numpy(copy=False))
        copy = timed("to_numpy() scaled copy (.nii)", lambda: mapped.to_numpy())
        copy_gz = timed("to_numpy() scaled copy (.nii.gz)", lambda: compressed.to_numpy())
        as_int16 = timed("with_dtype('int16')", lambda: compressed.with_dtype("int16"))
        as_bf16 = timed("with_dtype('bfloat16')", lambda: mapped.with_dtype("bfloat16"))
        native = timed("to_numpy_native() of int16", lambda: as_int16.to_numpy_native())
        owned = timed("materialize()", lambda: mapped.materialize())
        normalized = timed("z_normalize().clamp().rescale()",
                           lambda: owned.z_normalize().clamp(-3.0, 3.0).rescale(0.0, 1.0))

        describe("mapped .nii", mapped)
        describe("compressed .nii.gz", compressed)
        describe("as int16", as_int16)
        describe("as bfloat16", as_bf16)
        describe("materialized", owned)
        describe("normalized", normalized)
        print(f"zero-copy view: dtype={view.dtype} writeable={view.flags.writeable} "
              f"base={type(view.base).__name__}")
        print(f"copies: dtype={copy.dtype} equal to input: {np.array_equal(copy, volume)} and "
              f"{np.array_equal(copy_gz, volume)}; int16 dtype={native.dtype} "
              f"max difference {np.abs(native - volume).max():.3f}")
        values = normalized.to_numpy()
        print(f"normalized: z-scores clamped to [-3, 3], rescaled to [{values.min():.1f}, {values.max():.1f}]")
        del view

        # A preprocessing chain as a training pipeline runs it; every step returns a new image.
        print("transform chain:")
        prepared = os.path.join(folder, "prepared.nii.gz")
        start = time.perf_counter()
        loaded = timed("load .nii.gz", lambda: quarn.load(niigz))
        reoriented = timed("reorient('LPS')", lambda: loaded.reorient("LPS"))
        resampled = timed("resample([1.5, 1.5, 1.5])", lambda: reoriented.resample([1.5, 1.5, 1.5]))
        cropped = timed("crop_or_pad([112, 112, 160])", lambda: resampled.crop_or_pad([112, 112, 160]))
        scored = timed("z_normalize()", lambda: cropped.z_normalize())
        clamped = timed("clamp(-3.0, 3.0)", lambda: scored.clamp(-3.0, 3.0))
        timed("save .nii.gz", lambda: clamped.save(prepared))
        print(f"  {'whole chain':<34} {(time.perf_counter() - start) * 1e3:8.2f} ms")
        describe("prepared", quarn.load(prepared))


if __name__ == "__main__":
    main()
