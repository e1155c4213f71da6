"""What follows a flip: the exports and resampling of a flipped image, side by side with NumPy and with the same
call on the image as made.

Usage: python3 bench/bench_flip_exports.py [--small] [--repeat N]

A float32 volume (256x256x176, and a 4-D one of 128x128x80x8) is flipped four ways: NiftiImage.flip([0, 1, 2]),
random_flip (every axis), and the flip of an eager and of a lazy TransformPipeline. Each flipped image holds its
voxels column-major with every axis reversed, and its exports change the layout:
- to_numpy() and to_torch() against np.ascontiguousarray of the same reversed view (the array to_numpy_native()
  gives), the copy NumPy makes of it (goal: at most 0.5);
- to_jax() and resampling (trilinear to 1.5 mm, nearest-neighbour to 1.5 and 0.8 mm, and eager and lazy pipelines'
  resampling to 0.8 mm) against the same call on the image as made (goal: at most 1.5), and the same resampling
  after quarter turns that move axis 0 in memory: axis 1 fastest, row-major (axis 2 fastest), and axis 2 fastest
  with axis 0 next;
- to_numpy() after steps that keep a column-major layout (load, reorient, z-normalise) against a NumPy copy of
  the same array (goal: at most 1.5).
Each CPU count runs in a fresh process pinned to that many CPUs (as `taskset -c` does; torch is told the same
count). The two sides of a row are timed alternately, and each keeps its fastest run: on a machine shared with
other work the fastest run is the one least disturbed. Prints the times and the ratio quarn / peer.
"""
import os
import tempfile
import time

import numpy as np

from timing import SMALL_SHAPE, pinned_runs

SHAPE_4D = (128, 128, 80, 8)
SMALL_4D = (32, 32, 20, 8)


def fastest_pair(ours, peer, repeat):
    """(fastest ms of `ours`, fastest ms of `peer`), the two run alternately after one warm-up call each."""
    ours(), peer()
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for k, action in enumerate((ours, peer)):
            start = time.perf_counter()
            action()
            best[k] = min(best[k], (time.perf_counter() - start) * 1e3)
    return best


def resamplings(quarn):
    """The resampling calls timed after a flip or a quarter turn, side by side with the same call on the image as
    made: (name, call)."""
    return [("resample 1.5 mm", lambda im: im.resample((1.5, 1.5, 1.5))),
            ("resample 1.5 mm nearest", lambda im: im.resample((1.5, 1.5, 1.5), method="nearest")),
            ("resample 0.8 mm nearest", lambda im: im.resample((0.8, 0.8, 0.8), method="nearest")),
            ("pipeline eager 0.8 mm",
             lambda im: quarn.TransformPipeline(lazy=False).resample_to_spacing((0.8,) * 3).apply(im)),
            ("pipeline lazy 0.8 mm", lambda im: quarn.TransformPipeline().resample_to_spacing((0.8,) * 3).apply(im))]


def flips(image):
    """The four ways to flip every axis (random_flip and the pipelines flip the first three only)."""
    import quarn

    axes = list(range(len(image.shape)))
    return {"flip": image.flip(axes),
            "random_flip": quarn.random_flip(image, axes[:3], prob=1.0, seed=0),
            "pipeline eager": quarn.TransformPipeline(lazy=False).flip(axes[:3]).apply(image),
            "pipeline lazy": quarn.TransformPipeline().flip(axes[:3]).apply(image)}


def run_pinned(cpus, shape, repeat):
    """Measures everything at one CPU count; called in a child process pinned to `cpus` CPUs."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    import torch

    import quarn

    torch.set_num_threads(cpus)
    try:
        import jax.numpy as jnp
    except ImportError:
        jnp = None
    rows = []

    def row(label, ours, peer_name, peer, goal):
        mine, theirs = fastest_pair(ours, peer, repeat)
        rows.append((label, mine, peer_name, theirs, goal))

    shape_4d = SMALL_4D if shape == SMALL_SHAPE else SHAPE_4D
    rng = np.random.default_rng(0)
    for dims, volume_shape in ((3, shape), (4, shape_4d)):
        volume = rng.standard_normal(volume_shape).astype(np.float32)
        made = quarn.NiftiImage(volume)
        for kind, flipped in flips(made).items():
            view = flipped.to_numpy_native()
            assert view.strides[0] < 0 and np.array_equal(flipped.to_numpy(), view)
            label = f"{dims}-D {kind}:"
            row(f"{label} to_numpy()", flipped.to_numpy, "np.ascontiguousarray(view)",
                lambda view=view: np.ascontiguousarray(view), 0.5)
            row(f"{label} to_torch()", flipped.to_torch, "np.ascontiguousarray(view)",
                lambda view=view: np.ascontiguousarray(view), 0.5)
            if kind != "flip":
                continue
            if jnp is not None:
                row(f"{label} to_jax()", lambda im=flipped: im.to_jax().block_until_ready(), "to_jax() as made",
                    lambda: made.to_jax().block_until_ready(), 1.5)
            if dims == 3:
                for name, resample in resamplings(quarn):
                    row(f"{label} {name}", lambda im=flipped, f=resample: f(im), "the same as made",
                        lambda f=resample: f(made), 1.5)

    # Quarter turns that move axis 0 in memory (a flip does not): axis 1 fastest; axis 2 fastest, as in a row-major
    # array; axis 2 fastest with axis 0 next.
    volume = rng.standard_normal(shape).astype(np.float32)
    made = quarn.NiftiImage(volume)
    for planes, fastest in ((((0, 1),), 1), (((0, 2),), 2), (((0, 2), (0, 1)), 2)):
        turned = made
        for plane in planes:
            turned = quarn.random_rotate_90(turned, plane, seed=5)  # three quarters: axes trade places
        strides = [abs(s) for s in turned.to_numpy_native().strides]
        assert strides.index(4) == fastest
        as_made = quarn.NiftiImage(np.asfortranarray(turned.to_numpy()))
        label = "quarter turn" + ("s" if len(planes) > 1 else "") + " in " + ", ".join(map(str, planes))
        for name, resample in resamplings(quarn):
            row(f"{label}: {name}", lambda im=turned, f=resample: f(im), "the same as made",
                lambda im=as_made, f=resample: f(im), 1.5)

    # Steps that keep the layout column-major: to_numpy() is a plain copy.
    volume = rng.standard_normal(shape).astype(np.float32)
    made = quarn.NiftiImage(volume, affine=np.diag([-1.0, 1.0, 1.0, 1.0]))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "v.nii")
        made.save(path)
        kept = {"loaded .nii": quarn.load(path), "as made": made, "reoriented to RAS": made.reorient("RAS"),
                "z-normalised": made.z_normalize()}
        for name, image in kept.items():
            array = image.to_numpy_native()
            assert array.flags.f_contiguous
            row(f"{name}: to_numpy()", image.to_numpy, "NumPy copy of the same array",
                lambda array=array: array.copy(order="K"), 1.5)
    return rows


def main():
    runs = pinned_runs(__doc__, __file__, run_pinned, repeat=9)
    if runs is None:
        return
    args, shape, counts, rows_of = runs
    print(f"volume {shape[0]}x{shape[1]}x{shape[2]} float32 (4-D: "
          f"{'x'.join(map(str, SMALL_4D if shape == SMALL_SHAPE else SHAPE_4D))}), fastest of {args.repeat} runs")
    print(f"{'cpus':>4}  {'operation':<60}{'quarn ms':>9}  {'peer':<30}{'peer ms':>9}{'ratio':>7}{'goal':>7}")
    for cpus in counts:
        for label, ours, peer, theirs, goal in rows_of(cpus):
            ratio = ours / theirs
            print(f"{cpus:>4}  {label:<60}{ours:>9.2f}  {peer:<30}{theirs:>9.2f}{ratio:>7.2f}{'<=' + str(goal):>7}"
                  f"{'' if ratio <= goal else '  over'}")


if __name__ == "__main__":
    main()
