"""Patch benchmark: cropped reads of a warm .nii file against a box copy out of np.memmap, TrainingDataLoader patches
of .nii files against np.memmap boxes, and single-pass steps (clamp, rescale, crop, pad) against NumPy.

Usage: python3 bench/bench_patches.py [--small] [--repeat N]
Volumes: float32 256x256x176 (64x64x44 with --small) written as .nii into a temporary directory and read warm;
patches of 96^3 (32^3 with --small) at a fixed cycle of seeded random origins. Each part runs in its own process
pinned to 1 CPU and to every CPU. Prints median times and quarn time / peer time (below 1: quarn faster; the
cropped-read goal is at most 2 against the held np.memmap copy), then each part's resident memory after quarn's runs:
peak, anonymous (freed blocks kept for reuse count here) and file-backed (pages of the maps kept open count here).
"""
import json
import os
import struct
import subprocess
import tempfile

import numpy as np

from timing import child_command, median_ms, volume_arguments

VOLUMES = 4  # files the loader rows cycle through
PATCHES_PER_VOLUME = 8


def write_volumes(directory, shape):
    import quarn

    paths = []
    for i in range(VOLUMES):
        path = os.path.join(directory, f"vol{i}.nii")
        quarn.NiftiImage(np.random.default_rng(i).normal(100.0, 20.0, size=shape).astype(np.float32)).save(path)
        paths.append(path)
    return paths


def origins(shape, patch, count=64, seed=0):
    rng = np.random.default_rng(seed)
    return [tuple(int(rng.integers(0, n - patch + 1)) for n in shape) for _ in range(count)]


def memmap_of(path, shape):
    with open(path, "rb") as f:
        vox_offset = struct.unpack_from("<f", f.read(112), 108)[0]  # the NIfTI-1 files quarn saves here
    return np.memmap(path, np.float32, "r", offset=int(vox_offset), shape=shape, order="F")


def cycle(items):
    state = {"i": 0}

    def next_item():
        state["i"] = (state["i"] + 1) % len(items)
        return items[state["i"]]
    return next_item


def cropped_rows(paths, shape, patch, repeat):
    """load_cropped + to_numpy against np.memmap boxes, and the positioned-read alternative."""
    import quarn

    path = paths[0]
    size = (patch,) * 3
    boxes = origins(shape, patch)
    mapped = memmap_of(path, shape)
    offset = int(mapped.offset)
    o = boxes[0]
    assert np.array_equal(quarn.load_cropped(path, list(o), list(size)).to_numpy(),
                          mapped[o[0]:o[0] + patch, o[1]:o[1] + patch, o[2]:o[2] + patch])

    def box_of(array, o):
        return np.array(array[o[0]:o[0] + patch, o[1]:o[1] + patch, o[2]:o[2] + patch], order="F")

    next_box = cycle(boxes)
    ours = median_ms(lambda: quarn.load_cropped(path, list(next_box()), list(size)).to_numpy(), repeat)
    ours_alone = median_ms(lambda: quarn.load_cropped(path, list(next_box()), list(size)), repeat)
    memory = resident_memory()
    held_ms = median_ms(lambda: box_of(mapped, next_box()), repeat)
    opened_ms = median_ms(lambda: box_of(memmap_of(path, shape), next_box()), repeat)
    row_bytes = shape[0] * 4
    slice_bytes = shape[1] * row_bytes

    run = np.empty(patch * shape[0], np.float32)
    rows_of_run = run.reshape(patch, shape[0]).T
    fd = os.open(path, os.O_RDONLY)  # held, as the map cache holds its maps

    def pread_box():
        # The rows the box spans, one positioned read per slice, then the box out of them.
        o = next_box()
        out = np.empty(size, np.float32, order="F")
        for k in range(patch):
            os.preadv(fd, [run], offset + (o[2] + k) * slice_bytes + o[1] * row_bytes)
            out[:, :, k] = rows_of_run[o[0]:o[0] + patch]
        return out

    pread_ms = median_ms(pread_box, repeat)
    os.close(fd)
    label = f"load_cropped {patch}^3 + to_numpy"
    return memory, [(label, ours, "np.memmap box copy (map held)", held_ms),
                    (label, ours, "np.memmap opened per box + copy", opened_ms),
                    (label, ours, "positioned reads of the rows + copy", pread_ms),
                    (f"load_cropped {patch}^3 alone", ours_alone, "np.memmap box copy (map held)", held_ms)]


def loader_rows(paths, shape, patch, repeat):
    """TrainingDataLoader over .nii files against boxes copied out of held np.memmaps, per patch."""
    import quarn

    loader = quarn.TrainingDataLoader(paths, [patch] * 3, PATCHES_PER_VOLUME, [0, 0, 0], True, seed=5)
    count = len(loader)

    def epoch():
        for item in loader:
            item.to_numpy()

    ours = median_ms(epoch, max(3, repeat // 10)) / count
    memory = resident_memory()
    maps = [memmap_of(p, shape) for p in paths]
    boxes = origins(shape, patch, count)

    def memmap_epoch():
        for k, o in enumerate(boxes):
            np.array(maps[k % len(maps)][o[0]:o[0] + patch, o[1]:o[1] + patch, o[2]:o[2] + patch], order="F")

    theirs = median_ms(memmap_epoch, max(3, repeat // 10)) / count
    return memory, [(f"TrainingDataLoader .nii {patch}^3 per patch", ours, "np.memmap box copy (maps held)", theirs)]


def step_rows(shape, repeat):
    """Single-pass steps into new arrays, against NumPy doing the same into new arrays."""
    import quarn

    values = np.asfortranarray(np.random.default_rng(0).normal(100.0, 20.0, size=shape).astype(np.float32))
    image = quarn.NiftiImage(values)
    lo, hi = 80.0, 120.0
    crop = tuple(n * 3 // 4 for n in shape)
    cut = tuple(slice((n - t) // 2, (n - t) // 2 + t) for n, t in zip(shape, crop))
    pad = tuple(n + n // 8 for n in shape)
    widths = tuple(((t - n) // 2, t - n - (t - n) // 2) for n, t in zip(shape, pad))
    cases = [
        ("clamp", lambda: quarn.clamp(image, lo, hi), "np.clip", lambda: np.clip(values, lo, hi)),
        ("rescale_intensity (0, 1)", lambda: quarn.rescale_intensity(image, (0.0, 1.0)), "NumPy min, max, scale",
         lambda: (values - values.min()) * np.float32(1.0 / (values.max() - values.min()))),
        (f"crop_or_pad {crop}", lambda: image.crop_or_pad(crop), "NumPy slicing + copy",
         lambda: values[cut].copy(order="F")),
        (f"crop_or_pad {pad}", lambda: image.crop_or_pad(pad), "np.pad", lambda: np.pad(values, widths)),
    ]
    ours = [median_ms(action, repeat) for _, action, _, _ in cases]
    memory = resident_memory()
    return memory, [(label, ms, peer, median_ms(theirs, repeat)) for (label, _, peer, theirs), ms in zip(cases, ours)]


def resident_memory():
    """This process's peak resident size, its anonymous and its file-backed resident memory now, in MiB."""
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "RssAnon", "RssFile"):
                fields[key] = int(value.split()[0]) / 1024
    return fields["VmHWM"], fields["RssAnon"], fields["RssFile"]


def run_part(part, cpus, shape, patch, repeat, directory):
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    paths = [os.path.join(directory, f"vol{i}.nii") for i in range(VOLUMES)]
    if part == "cropped":
        memory, rows = cropped_rows(paths, shape, patch, repeat)
    elif part == "loader":
        memory, rows = loader_rows(paths, shape, patch, repeat)
    else:
        memory, rows = step_rows(shape, repeat)
    return {"rows": rows, "memory": memory}


def main():
    hidden = {"--part": {}, "--cpus": {"type": int}, "--dir": {}}
    args, shape = volume_arguments(__doc__, repeat=200, hidden=hidden)
    patch = 32 if args.small else 96
    if args.part:
        print(json.dumps(run_part(args.part, args.cpus, shape, patch, args.repeat, args.dir)))
        return

    all_cpus = len(os.sched_getaffinity(0))
    print(f"volume {shape[0]}x{shape[1]}x{shape[2]} float32 .nii (warm), patches {patch}^3, median of {args.repeat} runs")
    print(f"{'cpus':>4}  {'operation':<40}{'quarn ms':>10}  {'peer':<38}{'peer ms':>10}{'ratio':>8}")
    memory = []
    with tempfile.TemporaryDirectory(prefix="quarn-bench-patches-") as directory:
        write_volumes(directory, shape)
        for cpus in sorted({1, all_cpus}):
            for part in ("cropped", "loader", "steps"):
                command = child_command(__file__, args, "--part", part, "--cpus", str(cpus), "--dir", directory)
                result = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
                for label, ours, peer, theirs in result["rows"]:
                    print(f"{cpus:>4}  {label:<40}{ours:>10.3f}  {peer:<38}{theirs:>10.3f}{ours / theirs:>8.2f}")
                memory.append((cpus, part, *result["memory"]))
    print("resident memory after quarn's runs of each part, before the peers' (MiB)")
    print(f"{'cpus':>4}  {'part':<10}{'peak':>8}{'anon':>8}{'file':>8}")
    for cpus, part, peak, anon, file in memory:
        print(f"{cpus:>4}  {part:<10}{peak:>8.0f}{anon:>8.0f}{file:>8.0f}")


if __name__ == "__main__":
    main()
