"""Random augmentation benchmark: random_augment and random_gaussian_noise against NumPy (np.random.default_rng),
MONAI's RandGaussianNoise and TorchIO's RandomNoise, on one 256x256x176 float32 volume (11.5 Mvox).

Usage: python3 bench/bench_random.py [--small] [--repeat N]
Prints median times and the ratio peer / quarn (above 1 means quarn is faster). quarn works image to image;
the "+ to_numpy" rows add the copy out to a NumPy array for a like-for-like comparison with array peers.
MONAI and TorchIO rows appear only when those packages import.
"""
import numpy as np

import quarn
from timing import median_ms, volume_arguments


def numpy_augment(x, rng):
    """The same chain in NumPy: flip each axis with probability 0.5, scale and shift by U(-0.1, 0.1),
    add N(0, 0.05) noise, all in float32."""
    for axis in range(3):
        if rng.random() < 0.5:
            x = np.flip(x, axis)
    x = x * np.float32(1 + rng.uniform(-0.1, 0.1))
    x += np.float32(rng.uniform(-0.1, 0.1))
    x += rng.standard_normal(x.shape, dtype=np.float32) * np.float32(0.05)
    return x


def numpy_noise(x, rng):
    return x + rng.standard_normal(x.shape, dtype=np.float32) * np.float32(0.1)


def main():
    args, shape = volume_arguments(__doc__, repeat=7)
    x = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
    image = quarn.NiftiImage(x)
    rng = np.random.default_rng(1)
    seeds = iter(range(10**9))

    quarn_rows = {
        "random_augment": median_ms(lambda: quarn.random_augment(image, seed=next(seeds)), args.repeat),
        "random_augment + to_numpy": median_ms(
            lambda: quarn.random_augment(image, seed=next(seeds)).to_numpy(), args.repeat),
        "random_gaussian_noise": median_ms(
            lambda: quarn.random_gaussian_noise(image, 0.1, seed=next(seeds)), args.repeat),
        "random_gaussian_noise + to_numpy": median_ms(
            lambda: quarn.random_gaussian_noise(image, 0.1, seed=next(seeds)).to_numpy(), args.repeat),
    }
    peers = [
        ("random_augment", "NumPy default_rng chain", lambda: numpy_augment(x, rng)),
        ("random_augment + to_numpy", "NumPy default_rng chain", lambda: numpy_augment(x, rng)),
        ("random_gaussian_noise", "NumPy default_rng", lambda: numpy_noise(x, rng)),
        ("random_gaussian_noise + to_numpy", "NumPy default_rng", lambda: numpy_noise(x, rng)),
    ]
    try:
        from monai.transforms import RandGaussianNoise

        monai_noise = RandGaussianNoise(prob=1.0, mean=0.0, std=0.1, dtype=np.float32)
        x4 = x[None]  # channel first
        peers.append(("random_gaussian_noise + to_numpy", "MONAI RandGaussianNoise", lambda: monai_noise(x4)))
    except ImportError:
        pass
    try:
        import torch
        import torchio

        tio_noise = torchio.RandomNoise(mean=0.0, std=(0.1, 0.1))
        subject = torchio.Subject(image=torchio.ScalarImage(tensor=torch.from_numpy(x[None].copy())))
        peers.append(("random_gaussian_noise + to_numpy", "TorchIO RandomNoise", lambda: tio_noise(subject)))
    except ImportError:
        pass

    print(f"volume {shape[0]}x{shape[1]}x{shape[2]} float32, median of {args.repeat}")
    print(f"{'quarn':36s} {'ms':>9s}")
    for name, ms in quarn_rows.items():
        print(f"{name:36s} {ms:9.2f}")
    print()
    print(f"{'peer':36s} {'ms':>9s}  {'vs quarn row':34s} {'ratio':>6s}")
    for row, peer, action in peers:
        ms = median_ms(action, args.repeat)
        print(f"{peer:36s} {ms:9.2f}  {row:34s} {ms / quarn_rows[row]:6.2f}x")


if __name__ == "__main__":
    main()
