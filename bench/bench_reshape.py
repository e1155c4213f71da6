"""Reorientation and crop or pad benchmark: quarn against NumPy, PyTorch and MONAI doing the same copies.

Usage: python3 bench/bench_reshape.py [--small] [--repeat N]

The volume is float32 with an LAS affine, held three ways by quarn: a mapped .nii file, the same file gzipped
(decompressed once when loaded) and an owned array. The peers start from the voxels in memory, in the file's
column-major order, and build a new array of the same layout as quarn's result:
- reorient to RAS (x reversed): np.flip(v, 0).copy(order="F"); torch flip;
- reorient to PIR (axes permuted and two reversed): np.flip(np.transpose(v), ...).copy(order="F");
  torch permute + flip + contiguous;
- crop_or_pad to 192x224x200 (x and y cut, z padded): np.zeros(order="F") with the kept box assigned into it;
  torch zeros + slice assignment.
MONAI (optional: pip install monai --no-deps) runs Orientation and ResizeWithPadOrCrop on a channel-first
MetaTensor, its result made contiguous.
Each CPU count runs in a fresh process pinned to that many CPUs (torch is told the same count). Prints medians
and ratios peer / quarn (above 1 means quarn is faster).
"""
import os
import tempfile

import numpy as np

from timing import median_ms, pinned_runs

LAS = np.diag([-1.0, 1.0, 1.0, 1.0])
CODES = {"RAS": "flip", "PIR": "permute"}


def crop_target(shape):
    """192x224x200 for the full volume: the first two axes cut, the last padded."""
    return tuple(n * t // f for n, t, f in zip(shape, (192, 224, 200), (256, 256, 176)))


def boxes(shape, target):
    """Source and destination slices of a centred crop or pad."""
    src, dst = [], []
    for c, t in zip(shape, target):
        if t < c:
            s = (c - t) // 2
            src.append(slice(s, s + t))
            dst.append(slice(0, t))
        else:
            s = (t - c) // 2
            src.append(slice(0, c))
            dst.append(slice(s, s + c))
    return tuple(src), tuple(dst)


def numpy_reorient(code):
    if code == "RAS":
        return lambda v: np.flip(v, 0).copy(order="F")
    # LAS -> PIR: output axes read y (reversed), z (reversed), x (reversed).
    return lambda v: np.flip(np.transpose(v, (1, 2, 0)), (0, 1, 2)).copy(order="F")


def torch_reorient(code):
    if code == "RAS":
        return lambda t: t.flip(2)  # the tensor's axes are reversed: z, y, x
    return lambda t: t.permute(2, 0, 1).flip((0, 1, 2)).contiguous()


def run_pinned(cpus, shape, repeat):
    """Every row at one CPU count; runs in a child process pinned to `cpus` CPUs."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    import nibabel as nib
    import torch

    import quarn

    torch.set_num_threads(cpus)
    values = np.asfortranarray(np.random.default_rng(0).standard_normal(shape).astype(np.float32))
    # torch wants row-major tensors: the same memory seen with the axes reversed.
    tensor = torch.from_numpy(np.ascontiguousarray(values.T))
    directory = tempfile.mkdtemp()
    images = {}
    for name in ("nii", "nii.gz"):
        path = os.path.join(directory, "v." + name)
        nib.save(nib.Nifti1Image(values, LAS), path)
        images[name] = quarn.load(path)
    images["owned"] = quarn.NiftiImage(values, LAS.tolist())
    monai = monai_transforms(values, torch)

    rows = []
    for code, kind in CODES.items():
        expected = numpy_reorient(code)(values)
        # Every peer builds the same voxels.
        assert np.array_equal(torch_reorient(code)(tensor).numpy().T, expected)
        if monai:
            assert np.array_equal(np.asarray(monai["orient"][code]())[0], expected)
        peers = [("NumPy", lambda: numpy_reorient(code)(values)),
                 ("torch", lambda: torch_reorient(code)(tensor))]
        if monai:
            peers.append(("MONAI Orientation", monai["orient"][code]))
        for name, image in images.items():
            assert np.array_equal(image.reorient(code).to_numpy(), expected)
            quarn_ms = median_ms(lambda: image.reorient(code), repeat)
            for peer, action in peers:
                rows.append((f"reorient LAS->{code} ({kind}), {name}", quarn_ms, peer, median_ms(action, repeat)))

    target = crop_target(shape)
    src, dst = boxes(shape, target)

    def numpy_crop_or_pad():
        out = np.zeros(target, np.float32, order="F")
        out[dst] = values[src]
        return out

    def torch_crop_or_pad():
        out = torch.zeros(target[::-1])
        out[dst[::-1]] = tensor[src[::-1]]
        return out

    peers = [("NumPy", numpy_crop_or_pad), ("torch", torch_crop_or_pad)]
    if monai:
        peers.append(("MONAI ResizeWithPadOrCrop", monai["crop_or_pad"](target)))
    label = "x".join(map(str, target))
    assert np.array_equal(torch_crop_or_pad().numpy().T, numpy_crop_or_pad())
    if monai:
        assert np.array_equal(np.asarray(monai["crop_or_pad"](target)())[0], numpy_crop_or_pad())
    for name, image in images.items():
        assert np.array_equal(image.crop_or_pad(target).to_numpy(), numpy_crop_or_pad())
        quarn_ms = median_ms(lambda: image.crop_or_pad(target), repeat)
        for peer, action in peers:
            rows.append((f"crop_or_pad to {label}, {name}", quarn_ms, peer, median_ms(action, repeat)))
    return rows


def monai_transforms(values, torch):
    """MONAI's transforms over the volume as a channel-first MetaTensor, or None when MONAI is not installed."""
    try:
        from monai.data import MetaTensor
        from monai.transforms import Orientation, ResizeWithPadOrCrop
    except ImportError:
        return None
    meta = MetaTensor(torch.from_numpy(values)[None], affine=torch.from_numpy(LAS))
    orient = {code: (lambda o=Orientation(axcodes=code): o(meta).contiguous()) for code in CODES}
    return {"orient": orient,
            "crop_or_pad": lambda target: (lambda r=ResizeWithPadOrCrop(target): r(meta).contiguous())}


def main():
    runs = pinned_runs(__doc__, __file__, run_pinned, repeat=7)
    if runs is None:
        return
    args, shape, counts, rows_of = runs
    print(f"volume {shape[0]}x{shape[1]}x{shape[2]} float32, median of {args.repeat} runs; ratio = peer / quarn")
    print(f"{'cpus':>4}  {'operation':<48}{'quarn ms':>9}  {'peer':<26}{'peer ms':>9}{'ratio':>8}")
    for cpus in counts:
        for label, ours, peer, theirs in rows_of(cpus):
            print(f"{cpus:>4}  {label:<48}{ours:>9.2f}  {peer:<26}{theirs:>9.2f}{theirs / ours:>8.2f}")


if __name__ == "__main__":
    main()
