"""Intensity transform benchmark: z-normalisation, rescaling and clamping against NumPy and PyTorch.

Usage: python3 bench/bench_intensity.py [--small] [--repeat N]
Runs the operations on all the cores this process may use, then again pinned to one core (a child
process with its affinity set to CPU 0, as `taskset -c 0` does). PyTorch gets the same number of
threads (torch.set_num_threads). Prints median times and the ratios peer / quarn (above 1 means
quarn is faster).
"""
from timing import median_ms, threaded_volume, volume_benchmark


def run(shape, repeat):
    import numpy as np
    import torch

    import quarn

    threads, volume, image = threaded_volume(shape)
    tensor = torch.from_numpy(volume)
    lo, hi = 80.0, 120.0

    operations = [
        ("z-normalisation",
         lambda: quarn.z_normalization(image),
         lambda: (volume - volume.mean()) / volume.std(),
         lambda: (tensor - tensor.mean()) / tensor.std(correction=0)),
        ("rescale to [0, 1]",
         lambda: quarn.rescale_intensity(image, (0.0, 1.0)),
         lambda: (volume - volume.min()) / (volume.max() - volume.min()),
         lambda: (tensor - tensor.min()) / (tensor.max() - tensor.min())),
        ("clamp to [80, 120]",
         lambda: quarn.clamp(image, lo, hi),
         lambda: np.clip(volume, lo, hi),
         lambda: torch.clamp(tensor, lo, hi)),
    ]
    rows = []
    for label, ours, with_numpy, with_torch in operations:
        # Same values as NumPy in float32, up to rounding.
        np.testing.assert_allclose(ours().to_numpy(), with_numpy(), rtol=1e-5, atol=1e-5)
        rows.append((label, median_ms(ours, repeat), median_ms(with_numpy, repeat), median_ms(with_torch, repeat)))
    return threads, rows


def print_rows(threads, rows):
    print(f"{threads} thread{'s' if threads != 1 else ''}")
    print(f"  {'operation':<22}{'quarn ms':>10}{'numpy ms':>10}{'torch ms':>10}{'numpy/quarn':>13}{'torch/quarn':>13}")
    for label, ours, with_numpy, with_torch in rows:
        print(f"  {label:<22}{ours:>10.2f}{with_numpy:>10.2f}{with_torch:>10.2f}"
              f"{with_numpy / ours:>13.2f}{with_torch / ours:>13.2f}")


def main():
    volume_benchmark(__doc__, __file__, run, print_rows, repeat=9, describe="")


if __name__ == "__main__":
    main()
