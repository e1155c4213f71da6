"""quarn with type annotations: a typed preprocessing function, a pipeline and a patch loop that mypy --strict
accepts as they stand (run it to see the shapes it prints). Affines, spacings and shapes are taken as lists or as
NumPy arrays alike."""
import os
import tempfile
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

import quarn


def prepare(path: str | os.PathLike[str], spacing: NDArray[np.float64]) -> quarn.NiftiImage:
    """Loads a volume, brings it to RAS and the given spacing, and z-normalises it."""
    image: quarn.NiftiImage = quarn.load(path)
    return image.reorient("RAS").resample(spacing).z_normalize().clamp(-3.0, 3.0)


def patch_means(paths: list[Path], size: int) -> list[float]:
    """The mean of one seeded random patch per volume."""
    means: list[float] = []
    for patch in quarn.FastLoader(paths, np.full(3, size), workers=1, seed=0):
        voxels: NDArray[np.float32] = patch.to_numpy()
        means.append(float(voxels.mean()))
    return means


def main() -> None:
    volume = np.random.default_rng(0).normal(100.0, 20.0, (48, 40, 32)).astype(np.float32)
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder) / "volume.nii.gz"
        image = quarn.NiftiImage(volume, affine=np.eye(4))
        image.affine = np.diag([1.0, 1.0, 2.0, 1.0])  # a 4x4 NumPy array, or four rows of numbers
        affine: list[list[float]] = image.affine
        spacing: list[float] = image.spacing  # the lengths of the affine's first three columns: [1.0, 1.0, 2.0]
        image.save(source)
        print(f"saved {image.shape} with spacing {spacing}, origin {[row[3] for row in affine[:3]]}")

        prepared = prepare(source, np.array(spacing) * 2.0)
        print(f"quarn {quarn.__version__}: prepared {prepared.shape} {prepared.dtype} {prepared.orientation}")

        pipeline = quarn.TransformPipeline().z_normalize().resample_to_shape(np.array(prepared.shape) // 2)
        shaped: quarn.NiftiImage = pipeline.apply(quarn.load(source))
        cropped = shaped.crop_or_pad(np.array([16, 16, 16], dtype=np.int32))
        region = quarn.compute_center_crop(source, [16, 16, 16])
        print(f"pipeline output {shaped.shape}, cropped to {cropped.shape}; centre box starts at {region['start']}")
        print(f"patch means: {[round(m, 2) for m in patch_means([source], 16)]}")


if __name__ == "__main__":
    main()
