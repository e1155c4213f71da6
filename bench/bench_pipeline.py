"""Transform pipeline benchmark: lazy against eager quarn, NumPy/SciPy and MONAI Compose on one chain.

Usage: python3 bench/bench_pipeline.py [--small] [--repeat N]

The chain is z-normalise -> rescale to [0, 1] -> clamp to [0.05, 0.95] -> resample to 1.5 mm (trilinear)
on a float32 volume of 1 mm voxels. A second chain, z-normalise -> clamp to [-2, 2], is the intensity
part that the lazy pipeline runs as one fused pass (rescale always runs at once: it needs the extremes
of the whole image first, so the first chain cannot fuse its intensity steps).

Runs on all the cores this process may use, then again pinned to one core (a child process with its
affinity set to CPU 0, as `taskset -c 0` does); PyTorch (under MONAI) gets the same number of threads.
NumPy and SciPy run these operations on one thread. Prints median times and ratios peer / quarn lazy
(above 1 means quarn is faster). MONAI is optional (pip install monai --no-deps); its Compose runs with
lazy=True when the installed version offers it.
"""
import inspect

from timing import median_ms, threaded_volume, volume_benchmark

SPACING = 1.5
LO, HI = 0.05, 0.95


def numpy_chain(volume, zoom):
    import numpy as np
    from scipy import ndimage

    z = (volume - volume.mean()) / volume.std()
    r = (z - z.min()) / (z.max() - z.min())
    c = np.clip(r, LO, HI)
    return ndimage.zoom(c, zoom, order=1, mode="nearest", grid_mode=True)


def monai_chain(threads):
    try:
        import monai.transforms as mt
    except ImportError:
        return None, "not installed"
    steps = [mt.NormalizeIntensity(), mt.ScaleIntensity(minv=0.0, maxv=1.0),
             mt.Lambda(lambda t: t.clamp(LO, HI)), mt.Spacing(pixdim=(SPACING,) * 3, mode="bilinear")]
    if "lazy" in inspect.signature(mt.Compose).parameters:
        return mt.Compose(steps, lazy=True), "Compose(lazy=True)"
    return mt.Compose(steps), "Compose"


def run(shape, repeat):
    import numpy as np
    import torch

    import quarn

    threads, volume, image = threaded_volume(shape)

    def chain(lazy):
        return (quarn.TransformPipeline(lazy=lazy).z_normalize().rescale(0.0, 1.0).clamp(LO, HI)
                .resample_to_spacing([SPACING] * 3))

    def intensity(lazy):
        return quarn.TransformPipeline(lazy=lazy).z_normalize().clamp(-2.0, 2.0)

    lazy_chain, eager_chain = chain(True), chain(False)
    lazy_intensity, eager_intensity = intensity(True), intensity(False)
    got = lazy_chain.apply(image)
    np.testing.assert_array_equal(got.to_numpy(), eager_chain.apply(image).to_numpy())
    np.testing.assert_array_equal(lazy_intensity.apply(image).to_numpy(), eager_intensity.apply(image).to_numpy())
    zoom = [n / s for n, s in zip(got.shape, shape)]
    reference = numpy_chain(volume, zoom)
    # Same grid and interpolation rule, so the values agree up to float32 rounding.
    np.testing.assert_allclose(got.to_numpy(), reference, atol=2e-5)

    rows = [
        ("chain, quarn lazy", median_ms(lambda: lazy_chain.apply(image), repeat)),
        ("chain, quarn eager", median_ms(lambda: eager_chain.apply(image), repeat)),
        ("chain, NumPy/SciPy", median_ms(lambda: numpy_chain(volume, zoom), repeat)),
    ]
    compose, kind = monai_chain(threads)
    if compose is not None:
        from monai.data import MetaTensor

        tensor = MetaTensor(torch.from_numpy(volume)[None], affine=torch.eye(4, dtype=torch.float64))
        out = compose(tensor)
        # MONAI rounds the output lengths its own way: they may differ from ours by one voxel.
        assert all(abs(a - b) <= 1 for a, b in zip(out.shape[1:], got.shape)), out.shape
        rows.append((f"chain, MONAI {kind}", median_ms(lambda: compose(tensor), repeat)))
    else:
        rows.append((f"chain, MONAI ({kind})", float("nan")))
    rows += [
        ("z-norm+clamp, quarn lazy", median_ms(lambda: lazy_intensity.apply(image), repeat)),
        ("z-norm+clamp, quarn eager", median_ms(lambda: eager_intensity.apply(image), repeat)),
    ]
    return threads, rows


def print_rows(threads, rows):
    chain_lazy = rows[0][1]
    fused_lazy = next(ms for label, ms in rows if label == "z-norm+clamp, quarn lazy")
    print(f"{threads} thread{'s' if threads != 1 else ''}")
    print(f"  {'run':<36}{'ms':>10}{'x quarn lazy':>14}")
    for label, ms in rows:
        base = fused_lazy if label.startswith("z-norm") else chain_lazy
        print(f"  {label:<36}{ms:>10.2f}{ms / base:>14.2f}")


def main():
    volume_benchmark(__doc__, __file__, run, print_rows, repeat=7, describe=f"1 mm -> {SPACING} mm, ")


if __name__ == "__main__":
    main()
