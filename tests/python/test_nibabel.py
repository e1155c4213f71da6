"""Cross-checks with nibabel: files it writes load identically here, and files saved here load in nibabel."""
import nibabel as nib
import numpy as np
import pytest

import quarn

AFFINE = np.array([[0.0, -1.25, 0.0, 90.0],
                   [2.0, 0.0, 0.0, -126.5],
                   [0.0, 0.0, 3.0, -72.0],
                   [0.0, 0.0, 0.0, 1.0]])


def sample(dtype, shape=(7, 6, 5)):
    rng = np.random.default_rng(5)
    info = np.iinfo(dtype) if np.issubdtype(dtype, np.integer) else None
    if info is not None:
        return rng.integers(max(info.min, -30000), min(info.max, 30000), size=shape, endpoint=True).astype(dtype)
    return (rng.standard_normal(shape) * 100).astype(dtype)


def nibabel_image(kind):
    if kind == "int16-scaled":
        image = nib.Nifti1Image(sample(np.int16), AFFINE)
        image.header.set_slope_inter(0.75, -12.5)
        return image
    if kind == "float32":
        return nib.Nifti1Image(sample(np.float32), AFFINE)
    if kind == "uint8":
        return nib.Nifti1Image(sample(np.uint8), AFFINE)
    if kind == "big-endian-int32-scaled":
        header = nib.Nifti1Header(endianness=">")
        image = nib.Nifti1Image(sample(np.int32), AFFINE, header=header)
        image.header.set_slope_inter(-2.0, 3.0)
        return image
    if kind == "big-endian-float64":
        return nib.Nifti1Image(sample(np.float64), AFFINE, header=nib.Nifti1Header(endianness=">"))
    if kind == "nifti2-int16":
        return nib.Nifti2Image(sample(np.int16), AFFINE)
    if kind == "4d-float32":
        return nib.Nifti1Image(sample(np.float32, (4, 3, 5, 2)), AFFINE)
    raise ValueError(kind)


KINDS = ["int16-scaled", "float32", "uint8", "big-endian-int32-scaled", "big-endian-float64", "nifti2-int16",
         "4d-float32"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
def test_files_nibabel_writes(tmp_path, kind, suffix):
    path = str(tmp_path / ("x" + suffix))
    nib.save(nibabel_image(kind), path)
    reference = nib.load(path)
    image = quarn.load(path)
    expected = reference.get_fdata(dtype=np.float32)
    assert image.shape == list(expected.shape)
    assert np.array_equal(image.to_numpy(), expected)
    assert image.affine == reference.affine.astype(np.float32).tolist()
    assert image.spacing == [float(np.float32(z)) for z in reference.header.get_zooms()]
    assert image.orientation == "".join(nib.aff2axcodes(reference.affine))
    # The stored values, unscaled, are what nibabel reads from the file.
    assert np.array_equal(image.to_numpy_native(), np.asanyarray(reference.dataobj.get_unscaled()))


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
@pytest.mark.parametrize("dtype", ["f32", "i16", "u8", "f64", "i8", "u16"])
def test_files_saved_here_load_in_nibabel(tmp_path, suffix, dtype):
    values = sample(np.float32, (9, 4, 3))
    image = quarn.NiftiImage(values, affine=AFFINE.tolist()).with_dtype(dtype)
    path = str(tmp_path / ("y" + suffix))
    image.save(path)
    reference = nib.load(path)
    assert np.array_equal(reference.get_fdata(dtype=np.float32), image.to_numpy())
    assert np.array_equal(reference.affine, np.array(image.affine, dtype=np.float64))
    assert reference.header.get_data_dtype() == image.to_numpy_native().dtype
    assert "".join(nib.aff2axcodes(reference.affine)) == image.orientation


def test_nibabel_reads_a_mapped_image_saved_again(tmp_path):
    first = str(tmp_path / "a.nii")
    nib.save(nibabel_image("int16-scaled"), first)
    second = str(tmp_path / "b.nii.gz")
    quarn.load(first).save(second)
    assert np.array_equal(nib.load(second).get_fdata(dtype=np.float32), nib.load(first).get_fdata(dtype=np.float32))


@pytest.mark.parametrize("axis", [(1.0, 1.0, 0.0), (1.0, 2.0, 3.0), (0.3, -0.8, 0.5)])
def test_qform_only_half_turn_matches_nibabel(tmp_path, axis):
    # A half turn stores (b, c, d) of unit length up to single-precision rounding; the affine must not
    # take that rounding for a small rotation angle.
    k = np.asarray(axis) / np.linalg.norm(axis)
    cross = np.array([[0.0, -k[2], k[1]], [k[2], 0.0, -k[0]], [-k[1], k[0], 0.0]])
    affine = np.eye(4)
    affine[:3, :3] = (np.eye(3) + 2.0 * cross @ cross) @ np.diag([0.9, 1.1, 1.3])  # 180 degrees about k
    affine[:3, 3] = [1.0, 2.0, 3.0]
    image = nib.Nifti1Image(sample(np.float32), None)
    image.header.set_qform(affine, code=1)
    image.header.set_sform(None, code=0)
    path = str(tmp_path / "half_turn.nii")
    nib.save(image, path)
    reference = nib.load(path).affine
    assert np.abs(np.array(quarn.load(path).affine) - reference).max() < 1e-6
