"""Spatial transform benchmark: trilinear resampling against scipy.ndimage.zoom and torch, flip and crop_or_pad
against NumPy slicing and a plain copy of the output bytes.

Usage: python3 bench/bench_spatial.py [--small] [--repeat N]
Each thread count runs in its own process pinned to that many CPUs (the pool sizes itself from the affinity
mask; torch is told the same count). Prints median times and ratios (above 1 means quarn is faster; for the
copy rows, quarn time / copy time, where the goal is at most 1.5).
"""
import os

import numpy as np

from timing import median_ms, pinned_runs


def run_pinned(cpus, shape, repeat):
    """Measures everything at one thread count; called in a child process pinned to `cpus` CPUs."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    import scipy.ndimage
    import torch

    import quarn

    torch.set_num_threads(cpus)
    values = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
    image = quarn.NiftiImage(values)
    tensor = torch.from_numpy(np.ascontiguousarray(values))[None, None]
    rows = []

    for spacing in (1.5, 0.8):
        out = image.resample((spacing, spacing, spacing))
        size = tuple(out.shape)
        quarn_ms = median_ms(lambda: image.resample((spacing, spacing, spacing)), repeat)

        def torch_resample():
            return torch.nn.functional.interpolate(tensor, size=size, mode="trilinear", align_corners=False)

        # The same sampling positions as torch's: the results agree to rounding.
        assert np.allclose(out.to_numpy(), torch_resample()[0, 0].numpy(), rtol=1e-4, atol=1e-3)
        rows.append((f"resample 1 mm -> {spacing} mm {size}", quarn_ms, "torch interpolate trilinear",
                     median_ms(torch_resample, repeat)))
        if cpus == 1:
            zoom = np.array(size) / np.array(shape)
            scipy_ms = median_ms(lambda: scipy.ndimage.zoom(values, zoom, order=1, grid_mode=True, mode="nearest"),
                                 max(1, repeat // 3))
            rows.append((f"resample 1 mm -> {spacing} mm {size}", quarn_ms, "scipy.ndimage.zoom order=1", scipy_ms))

    def copy_row(label, action, numpy_action, out_shape):
        # Into a new array, as every transform returns one: allocation and first-touch page faults included.
        source = np.ones(out_shape, np.float32)
        ours = median_ms(action, repeat)
        rows.append((label, ours, "NumPy slicing + copy", median_ms(numpy_action, repeat)))
        rows.append((label, ours, "plain copy of the output bytes", median_ms(source.copy, repeat)))

    fortran = np.asfortranarray(values)
    copy_row("flip [0]", lambda: image.flip([0]), lambda: np.flip(fortran, 0).copy(order="K"), shape)
    # Centred boxes, as crop_or_pad places them: a quarter cut off each axis, or an eighth added.
    crop = tuple(n * 3 // 4 for n in shape)
    cut = tuple(slice((n - t) // 2, (n - t) // 2 + t) for n, t in zip(shape, crop))
    copy_row(f"crop_or_pad {crop}", lambda: image.crop_or_pad(crop), lambda: fortran[cut].copy(order="F"), crop)
    pad = tuple(n + n // 8 for n in shape)
    widths = tuple(((t - n) // 2, t - n - (t - n) // 2) for n, t in zip(shape, pad))
    copy_row(f"crop_or_pad {pad}", lambda: image.crop_or_pad(pad), lambda: np.pad(fortran, widths), pad)
    return rows


def main():
    runs = pinned_runs(__doc__, __file__, run_pinned, repeat=7)
    if runs is None:
        return
    args, shape, counts, rows_of = runs
    print(f"volume {shape[0]}x{shape[1]}x{shape[2]} float32, median of {args.repeat} runs")
    print(f"{'cpus':>4}  {'operation':<40}{'quarn ms':>10}  {'peer':<32}{'peer ms':>10}{'ratio':>8}")
    for cpus in counts:
        for label, ours, peer, theirs in rows_of(cpus):
            # Copy rows report quarn / copy (goal <= 1.5); the others peer / quarn (above 1: quarn faster).
            ratio = ours / theirs if peer.startswith("plain copy") else theirs / ours
            print(f"{cpus:>4}  {label:<40}{ours:>10.2f}  {peer:<32}{theirs:>10.2f}{ratio:>8.2f}")


if __name__ == "__main__":
    main()
