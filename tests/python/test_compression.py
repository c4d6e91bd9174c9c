import struct

import numpy as np
import pytest

import _velmora
from _velmora.tovel import compression


def _fields(byte_form):
    data = np.asarray(byte_form).astype(np.int8).tobytes()
    return struct.unpack("<%dI" % (len(data) // 4), data)


def _normal(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


def test_submodule_and_docstring():
    assert compression.__name__ == "_velmora.tovel.compression"
    assert _velmora.tovel.compression is compression
    assert compression.compress.__doc__.endswith(
        "\n\nReturns a char array representing a compressed vector. "
        "sample_population_size is the number of random samples you take for "
        "estimating a threshold for dragon compression or the number of "
        "sketches needed for count_sketch\n")
    assert compression.decompress.__doc__.rstrip().endswith("numpy.float32]")


@pytest.mark.parametrize("density, slots", [(0.1, 100), (0.001, 10)])
def test_dragon_slot_counts(density, slots):
    out = compression.compress(_normal(1000), "dragon", density, 1, 1000)
    assert out.dtype == np.int8 and out.ndim == 1
    assert len(out) == 20 + 8 * slots
    assert _fields(out)[:4] == (0, 1000, 1, slots)
    five = compression.compress(_normal(5), "dragon", 0.5, 1, 10)
    assert _fields(five)[3] == 5


@pytest.mark.parametrize("density, length", [(0.1, 101), (0.05, 51), (0.0001, 1)])
def test_count_sketch_row_lengths(density, length):
    out = compression.compress(_normal(1000), "count_sketch", density, 3, 2)
    assert len(out) == 20 + 2 * (12 + 4 * length)
    assert _fields(out)[:9] == (1, 1000, 2, 2, 3, 4, 2, 3, 4)
    assert _fields(out)[9] == length


def test_a_strided_vector_compresses_as_its_copy():
    x = np.arange(1, 13, dtype=np.float32)[::2]
    out = compression.decompress(compression.compress(x, "dragon", 1.0, 4, 6))
    assert out.shape == (6,) and out.dtype == np.float32
    # Every entry above the smallest sampled magnitude survives.
    kept = out != 0
    assert np.array_equal(out[kept], x[kept])
    # A strided view gives its logical elements, as a copy of it would.
    assert np.array_equal(compression.compress(x, "count_sketch", 5.0, 1, 2),
                          compression.compress(x.copy(), "count_sketch", 5.0, 1, 2))


def test_scheme_names_ignore_case():
    x = _normal(100)
    assert _fields(compression.compress(x, "DRAGON", 0.1, 1, 50))[0] == 0
    assert _fields(compression.compress(x, "Count_Sketch", 0.1, 1, 2))[0] == 1
    for name in ("count-sketch", "", "dragons"):
        with pytest.raises(ValueError, match=r"^Invalid compression scheme specified\.$"):
            compression.compress(x, name, 0.1, 1, 2)


def test_other_inputs_are_cast_to_float32():
    ints = np.arange(-50, 50, dtype=np.int64)
    expected = compression.compress(ints.astype(np.float32), "count_sketch", 0.2, 9, 3)
    for data in (ints, ints.astype(np.float64), ints.tolist()):
        assert np.array_equal(compression.compress(data, "count_sketch", 0.2, 9, 3), expected)


def test_arguments_outside_their_types_are_refused():
    x = _normal(10)
    for args, named in (((x, "dragon", 0.5, -1, 10), "seed_for_hashing"),
                        ((x, "dragon", 0.5, 2**32, 10), "seed_for_hashing"),
                        ((x, "dragon", 0.5, 1, -3), "sample_population_size"),
                        ((x, 3, 0.5, 1, 10), "compression_scheme"),
                        ((x, "dragon", "dense", 1, 10), "compression_density")):
        with pytest.raises(TypeError, match=rf"^compression\.compress\(\): "
                           rf"argument '{named}' "):
            compression.compress(*args)


def test_a_count_sketch_read_without_rows_estimates_zero():
    rowless = np.frombuffer(struct.pack("<5I", 1, 7, 0, 0, 0), dtype=np.int8)
    out = compression.decompress(rowless)
    assert out.shape == (7,) and np.array_equal(out, np.zeros(7, np.float32))


@pytest.mark.parametrize("scheme, density, sample", [
    ("dragon", 1.0, 50), ("count_sketch", 5.0, 3)])
def test_any_shape_compresses_its_elements_in_row_major_order(scheme, density, sample):
    matrix = np.arange(1, 7, dtype=np.float32).reshape(2, 3)
    flat = compression.compress(matrix.ravel(), scheme, density, 4, sample)
    assert np.array_equal(compression.compress(matrix, scheme, density, 4, sample), flat)
    assert compression.decompress(flat).shape == (6,)
    # Views read in their logical order: a transpose is its own row-major copy,
    # a strided or Fortran-ordered array likewise.
    cube = np.arange(24, dtype=np.float64).reshape(2, 3, 4)
    for view in (matrix.T, cube[:, ::2, 1:], np.asfortranarray(cube), cube.transpose(2, 0, 1)):
        expected = compression.compress(np.ascontiguousarray(view).ravel(), scheme,
                                        density, 4, sample)
        assert np.array_equal(compression.compress(view, scheme, density, 4, sample), expected)
    # A scalar is a vector of one element.
    one = compression.decompress(compression.compress(7, scheme, density, 4, sample))
    assert one.shape == (1,)
    if scheme == "count_sketch":  # the one value alone in its bucket
        assert one[0] == 7


def test_huge_finite_values_never_decompress_to_nan():
    big = np.finfo(np.float32).max
    x = np.where(np.arange(5000) % 3 == 0, -big, big).astype(np.float32)
    for rows in (2, 5):
        sketch = compression.compress(x, "count_sketch", 0.01, 3, rows)
        other = compression.compress(x, "count_sketch", 0.01, 50, rows)
        for form in (sketch, compression.concat([sketch, other])):
            assert not np.isnan(compression.decompress(form)).any()
    dragon = compression.compress(x, "dragon", 0.5, 1, 100)
    joined = compression.concat([dragon, dragon, compression.compress(-x, "dragon", 0.5, 1, 100)])
    assert not np.isnan(compression.decompress(joined)).any()


def test_count_sketch_seeds_wrap():
    out = compression.compress(_normal(10), "count_sketch", 0.5, 4294967295, 2)
    assert _fields(out)[:9] == (1, 10, 2, 2, 4294967295, 0, 2, 4294967295, 0)


def test_dragon_refusals():
    with pytest.raises(ValueError, match=r"^Cannot compress an empty vector with dragon compression\.$"):
        compression.compress(np.zeros(0, np.float32), "dragon", 0.5, 1, 10)
    with pytest.raises(ValueError, match="sample_population_size of at least 1"):
        compression.compress(_normal(10), "dragon", 0.5, 1, 0)
    for density in (0.05, 1.5):
        with pytest.raises(ValueError, match="between 1/sample_population_size and 1"):
            compression.compress(_normal(10), "dragon", density, 1, 10)
    # Exactly 1/S is inside, also where S x (1/S) rounds below 1.
    compression.compress(_normal(10), "dragon", 1 / 41, 1, 41)


def test_concat_joins_one_scheme():
    x, y = _normal(1000, 1), _normal(1000, 2)
    a = compression.compress(x, "dragon", 0.05, 1, 500)
    b = compression.compress(y, "dragon", 0.02, 2, 500)
    joined = compression.concat([a, b])
    assert joined.dtype == np.float32 and len(joined) == 20 + 8 * (50 + 20)
    assert np.array_equal(compression.decompress(joined),
                          compression.decompress(a) + compression.decompress(b))

    c = compression.compress(x, "count_sketch", 0.1, 1, 3)
    d = compression.compress(y, "count_sketch", 0.1, 7, 3)
    mean = compression.decompress(compression.concat((c, d)))
    assert len(compression.concat([c, d])) == 20 + 6 * (12 + 4 * 101)
    np.testing.assert_allclose(
        mean, (compression.decompress(c) + compression.decompress(d)) / 2, atol=1e-5)

    one = compression.concat(iter([c]))
    assert one.dtype == np.float32
    assert np.array_equal(one, c.astype(np.float32))
    # write -> read -> write gives the same bytes
    assert np.array_equal(one.astype(np.int8), c)


def test_concat_errors():
    dragon = compression.compress(_normal(100), "dragon", 0.1, 1, 50)
    sketch = compression.compress(_normal(100), "count_sketch", 0.1, 1, 2)
    narrow = compression.compress(_normal(100), "count_sketch", 0.05, 1, 2)
    with pytest.raises(RuntimeError, match=r"^No compressed vectors provided for concatenating\.$"):
        compression.concat([])
    with pytest.raises(ValueError, match=r"^Cannot extend a DragonVector with a CountSketch$"):
        compression.concat([dragon, sketch])
    with pytest.raises(ValueError, match=r"^Cannot extend a CountSketch with a DragonVector$"):
        compression.concat([sketch, dragon])
    with pytest.raises(ValueError, match="count sketch of different size"):
        compression.concat([sketch, narrow])
    with pytest.raises(TypeError, match="not iterable"):
        compression.concat(5)
    # A bad scheme field anywhere is found before the mixed schemes.
    bad = np.frombuffer(struct.pack("<5I", 7, 0, 0, 0, 0), np.int8)
    with pytest.raises(ValueError, match="Compression Scheme not supported"):
        compression.concat([dragon, sketch, bad])


def test_unknown_scheme_field():
    for scheme in (2, 7):
        bad = np.frombuffer(struct.pack("<5I", scheme, 1, 0, 0, 0), np.int8)
        with pytest.raises(ValueError, match=r"^Compression Scheme not supported\. "
                           r"Only supports dragon and count_sketch$"):
            compression.decompress(bad)


@pytest.mark.parametrize("scheme, sample", [("dragon", 20), ("count_sketch", 2)])
def test_every_cut_of_a_byte_form_raises(scheme, sample):
    full = compression.compress(_normal(60), scheme, 0.2, 5, sample)
    assert np.array_equal(compression.concat([full]).astype(np.int8), full)
    for cut in range(len(full)):
        with pytest.raises(ValueError):
            compression.decompress(full[:cut])
        with pytest.raises(ValueError):
            compression.concat([full, full[:cut]])


def test_inconsistent_byte_forms_raise():
    cases = [
        (struct.pack("<7I", 0, 4, 1, 2, 0, 1, 0), "2 indices but"),
        (struct.pack("<7I", 0, 4, 1, 1, 9, 1, 0), "at or past its uncompressed size 4"),
        (struct.pack("<12I", 1, 4, 2, 1, 7, 2, 7, 8, 1, 0, 1, 0), "2 rows but 1 bucket seeds"),
        (struct.pack("<15I", 1, 4, 2, 2, 7, 8, 2, 7, 8, 1, 0, 3, 0, 0, 0),
         r"different lengths \(1 and 3\)"),
        (struct.pack("<5I", 0, 4, 1, 4294967295, 0), "truncated"),
    ]
    for data, message in cases:
        with pytest.raises(ValueError, match=message):
            compression.decompress(np.frombuffer(data, np.int8))
