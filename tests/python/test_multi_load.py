"""test_multi_load.py - load_multi and load_image_label_pair: results equal to resample of each input, labels keep
their values, the common crop, and every argument and loader error."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quarn
from conftest import nibabel_volume


def write_volume(path, values, spacing):
    return nibabel_volume(path, values, np.diag([*spacing, 1.0]))


@pytest.fixture
def subject(tmp_path):
    """An MRI-like float volume at 1 x 1 x 2 mm, a CT-like int16 one at 0.8 mm, and a label map at 0.5 mm."""
    rng = np.random.default_rng(8)
    mri = rng.standard_normal((20, 18, 10)).astype(np.float32)
    ct = rng.integers(-1000, 1000, size=(24, 20, 22)).astype(np.int16)
    labels = rng.choice(np.array([0, 3, 7], np.uint8), size=(40, 36, 40))
    return {
        "mri": write_volume(tmp_path / "mri.nii.gz", mri, (1.0, 1.0, 2.0)),
        "ct": write_volume(tmp_path / "ct.nii", ct, (0.8, 0.8, 0.8)),
        "labels": write_volume(tmp_path / "labels.nii.gz", labels, (0.5, 0.5, 0.5)),
        "label_values": {0.0, 3.0, 7.0},
    }


@pytest.mark.parametrize("target, use_cache", [(None, True), ([1.5, 1.25, 1.0], False), ([2.0, 2.0, 2.0], True)])
def test_every_image_equals_resample_of_it_and_labels_keep_their_values(subject, target, use_cache):
    files = [{"path": subject["mri"]}, {"path": subject["ct"], "key": "ct"},
             {"path": subject["labels"], "is_label": True}]
    out = quarn.load_multi(files, target_spacing=target, use_cache=use_cache)
    common = target or [1.0, 1.0, 2.0]
    assert len(out) == 3
    for entry, image in zip(files, out):
        source = quarn.load(entry["path"])
        if np.allclose(source.spacing, common, rtol=0, atol=1e-6):
            # Already at the common spacing: returned as stored.
            assert image.dtype == source.dtype
            np.testing.assert_array_equal(image.to_numpy_native(), source.to_numpy_native())
            continue
        method = "nearest" if entry.get("is_label") else "trilinear"
        expected = quarn.resample(source, tuple(common), method)
        assert image.shape == expected.shape and image.dtype == "f32"
        np.testing.assert_array_equal(image.to_numpy(), expected.to_numpy())
        np.testing.assert_allclose(image.affine, expected.affine)
    assert set(np.unique(out[2].to_numpy()).tolist()) <= subject["label_values"]


def test_the_reference_index_picks_the_common_spacing(subject):
    mri, ct = quarn.load_multi([{"path": subject["mri"]}, {"path": subject["ct"]}], reference_index=1)
    assert ct.dtype == "i16"
    expected = quarn.resample(quarn.load(subject["mri"]), (0.8, 0.8, 0.8))
    assert mri.shape == expected.shape
    np.testing.assert_array_equal(mri.to_numpy(), expected.to_numpy())


@pytest.mark.parametrize("start, size, expected", [
    ([2, 3, 1], [5, 6, 4], [5, 6, 4]),
    ([15, 0, 0], [10, 4, 4], [5, 4, 4]),     # reaching past the volume: cut at its end
    ([30, 0, 0], [4, 4, 4], [0, 4, 4]),      # starting past it: an empty axis
])
def test_the_common_crop_cuts_every_aligned_image_alike(subject, start, size, expected):
    image, label = quarn.load_image_label_pair(subject["mri"], subject["labels"], crop_start=start, crop_size=size)
    assert image.shape == expected and label.shape == expected
    if 0 in expected:
        return
    full_image, full_label = quarn.load_image_label_pair(subject["mri"], subject["labels"])
    box = tuple(slice(s, s + e) for s, e in zip(start, expected))
    np.testing.assert_array_equal(image.to_numpy(), full_image.to_numpy()[box])
    np.testing.assert_array_equal(label.to_numpy(), full_label.to_numpy()[box])


def test_load_image_label_pair_treats_the_second_file_as_labels(subject):
    image, label = quarn.load_image_label_pair(subject["mri"], subject["labels"], target_spacing=[0.7, 0.7, 0.7])
    assert set(np.unique(label.to_numpy()).tolist()) <= subject["label_values"]
    np.testing.assert_array_equal(label.to_numpy(),
                                  quarn.resample(quarn.load(subject["labels"]), (0.7, 0.7, 0.7), "nearest").to_numpy())
    np.testing.assert_array_equal(image.to_numpy(),
                                  quarn.resample(quarn.load(subject["mri"]), (0.7, 0.7, 0.7), "trilinear").to_numpy())


def test_only_a_true_boolean_marks_a_label_and_odd_keys_are_ignored(subject):
    as_int, as_bool, numpy_bool = quarn.load_multi(
        [{"path": subject["labels"], "is_label": 1, "key": 5},
         {"path": subject["labels"], "is_label": True},
         {"path": subject["labels"], "is_label": np.bool_(True), "extra": object()}],
        target_spacing=[0.7, 0.7, 0.7])
    assert np.array_equal(as_bool.to_numpy(), numpy_bool.to_numpy())
    assert not np.array_equal(as_int.to_numpy(), as_bool.to_numpy())  # trilinear mixes label values


def test_crop_start_alone_is_ignored_by_load_multi_and_refused_by_the_pair(subject):
    (image,) = quarn.load_multi([{"path": subject["mri"]}], crop_start=[0, 0, 0])
    assert image.shape == [20, 18, 10]
    with pytest.raises(ValueError, match="^crop_start and crop_size must both be provided or both omitted$"):
        quarn.load_image_label_pair(subject["mri"], subject["labels"], crop_start=[0, 0, 0])


def test_a_four_dimensional_file_passes_through_at_its_spacing_and_fails_a_crop(tmp_path):
    values = np.zeros((6, 5, 4, 2), np.int16)
    path = write_volume(tmp_path / "t.nii.gz", values, (1.0, 1.0, 1.0))
    (image,) = quarn.load_multi([{"path": path}])
    assert image.shape == [6, 5, 4, 2]
    with pytest.raises(ValueError, match="^load_multi: crop requires a 3D image, got 4 dimensions$"):
        quarn.load_multi([{"path": path}], crop_start=[0, 0, 0], crop_size=[2, 2, 2])
    with pytest.raises(ValueError, match="^load_multi: resampling requires a 3D image, got 4 dimensions$"):
        quarn.load_multi([{"path": path}], target_spacing=[2, 2, 2])


@pytest.mark.parametrize("call, error, message", [
    (lambda s: quarn.load_multi([]), ValueError, "load_multi: load_multi requires at least one file"),
    (lambda s: quarn.load_multi([{"path": s["mri"]}, {"path": s["ct"]}], reference_index=2), ValueError,
     "load_multi: reference_index 2 out of bounds for 2 files"),
    (lambda s: quarn.load_multi([{"is_label": True}]), ValueError, "Each file config must have a 'path' key"),
    (lambda s: quarn.load_multi(["a.nii"]), TypeError, "argument 'files': "),
    (lambda s: quarn.load_multi([{"path": 3}]), TypeError, "argument 'files': "),
    (lambda s: quarn.load_multi("a.nii"), TypeError, "argument 'files': "),
    (lambda s: quarn.load_multi([{"path": s["mri"]}], target_spacing=[1, 1]), ValueError,
     "target_spacing must have 3 elements"),
    (lambda s: quarn.load_multi([{"path": s["mri"]}], target_spacing="111"), TypeError, "argument 'target_spacing': "),
    (lambda s: quarn.load_multi([{"path": s["mri"]}], crop_start=[0, 0], crop_size=[1, 1, 1]), ValueError,
     "crop_start and crop_size must have 3 elements each"),
    (lambda s: quarn.load_multi([{"path": s["mri"]}], crop_start=[-1, 0, 0], crop_size=[1, 1, 1]), OverflowError,
     ""),
    (lambda s: quarn.load_multi([{"path": s["mri"]}], target_spacing=[1, 0, 1]), ValueError,
     "load_multi: Target spacing must be > 0, got 0 for dimension 1"),
    (lambda s: quarn.load_image_label_pair(s["mri"], s["labels"], target_spacing=[1, 1]), ValueError,
     "target_spacing must have 3 elements"),
    (lambda s: quarn.load_image_label_pair(s["mri"], 7), TypeError, "argument 'label_path': "),
    (lambda s: quarn.load_image_label_pair(s["mri"], s["labels"], crop_start=[0] * 3, crop_size=[1] * 4), ValueError,
     "crop_start and crop_size must have 3 elements each"),
])
def test_argument_and_loader_errors(subject, call, error, message):
    with pytest.raises(error) as info:
        call(subject)
    assert str(info.value).startswith(message)


def test_the_first_failing_file_in_list_order_is_reported(tmp_path, subject):
    bad = tmp_path / "bad.nii.gz"
    bad.write_bytes(b"garbage")
    missing = str(tmp_path / "missing.nii")
    with pytest.raises(ValueError, match="^load_multi: "):
        quarn.load_multi([{"path": subject["mri"]}, {"path": str(bad)}, {"path": missing}])
    with pytest.raises(FileNotFoundError, match=r"^\[Errno 2\] load_multi: No such file or directory"):
        quarn.load_multi([{"path": subject["mri"]}, {"path": missing}, {"path": str(bad)}])
    with pytest.raises(FileNotFoundError, match=r"^\[Errno 2\] load_image_label_pair: No such file or directory"):
        quarn.load_image_label_pair(missing, subject["labels"])


# Memory the machine cannot give for one of the images is a MemoryError naming that file: here the volume resampled to
# twice its resolution.
def test_an_image_too_large_to_hold_is_a_memory_error_that_names_its_file(subject, volume_beyond_memory):
    big, _ = volume_beyond_memory
    with pytest.raises(MemoryError, match=rf"^load_multi: loading {re.escape(big)}: cannot allocate \d+ bytes$"):
        quarn.load_multi([{"path": subject["mri"]}, {"path": big}], target_spacing=[0.5, 0.5, 0.5])


def test_a_one_dimensional_image_is_refused(tmp_path):
    path = write_volume(tmp_path / "line.nii", np.zeros(8, np.float32), (1.0, 1.0, 1.0))
    with pytest.raises(ValueError, match="^load_multi: load_multi needs images of at least 2 dimensions"):
        quarn.load_multi([{"path": path}])


# Threads started one after another, each making one call and ending, as a threaded server's do: a load_multi of two
# tiny files and a z-normalisation in turn. Prints the process's resident memory and threads after a warm-up and at the
# end.
SHORT_LIVED_THREADS = textwrap.dedent("""
    import os, sys, threading
    tiny, other, count, cpus = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    os.sched_setaffinity(0, {int(cpu) for cpu in cpus})  # before the pool starts, which sizes itself then
    import numpy as np
    import quarn

    image = quarn.NiftiImage(np.random.default_rng(0).random((64, 64, 64), dtype=np.float32))
    calls = [lambda: quarn.load_multi([{"path": tiny}, {"path": other}], use_cache=False),
             lambda: quarn.z_normalization(image)]
    failures = []


    def one_call(i):
        try:
            calls[i % 2]()
        except Exception as error:
            failures.append(error)


    def status(field):
        with open("/proc/self/status") as lines:
            return next(int(line.split()[1]) for line in lines if line.startswith(field + ":"))


    def threads_making_one_call(first, count):
        for i in range(first, first + count):
            thread = threading.Thread(target=one_call, args=(i,))
            thread.start()
            thread.join()


    threads_making_one_call(0, 300)
    before = status("VmRSS"), status("Threads")
    threads_making_one_call(300, count)
    print(*before, status("VmRSS"), status("Threads"), len(failures))
""")


# Keeps the CPU it is given busy, as another process on a training machine does.
BUSY_LOOP = "import os, sys\nos.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True: pass"


def test_threads_that_each_make_one_call_leave_nothing_behind(tmp_path):
    """Threads that each make one call and end, on two CPUs that other processes keep busy (a training machine's normal
    state), leave neither memory nor threads behind: a thread's own arena of the pool, left until workers that came
    late to it left, once grew the process by kilobytes a thread."""
    cpus = sorted(os.sched_getaffinity(0))[:2]
    if len(cpus) < 2:
        pytest.skip("one CPU: no call runs on more than its caller")
    values = np.random.default_rng(1).random((8, 8, 8), dtype=np.float32)
    tiny, other = (str(write_volume(tmp_path / name, values, (1.0, 1.0, 1.0))) for name in ("a.nii", "b.nii"))
    loops = [subprocess.Popen([sys.executable, "-c", BUSY_LOOP, str(cpu)]) for cpu in cpus]
    try:
        child = subprocess.run([sys.executable, "-c", SHORT_LIVED_THREADS, tiny, other, "2000", *map(str, cpus)],
                               capture_output=True, text=True, timeout=600)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    assert child.returncode == 0, child.stderr
    kib_before, threads_before, kib_after, threads_after, failures = map(int, child.stdout.split())
    assert failures == 0
    assert kib_after - kib_before <= 6 * 1024
    assert threads_after <= threads_before + 8  # the stand-ins a pool of two keeps at most
