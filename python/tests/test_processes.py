"""Samples above 8 bits, lossless files, the encoder's effort and the coding
process in Info: the package against the C one-call API."""

import numpy as np
import pytest

import tessera
from conftest import DATA, exif_with_orientation, gradient

LOSSLESS = sorted((DATA / "lossless").glob("*.jpg"))
ARITHMETIC = sorted((DATA / "corpus" / "arith").glob("*.jpeg"))


def samples(height, width, channels, precision, dtype, seed=0):
    """A gradient over the whole range of the precision with noise in the low bits."""
    rng = np.random.default_rng(seed)
    top = (1 << precision) - 1
    y, x = np.mgrid[0:height, 0:width]
    planes = [(x * top // max(width - 1, 1) + c * top // 3 + y * 5) % (top + 1)
              for c in range(channels)]
    noise = rng.integers(0, max(top // 16, 2), size=(height, width, channels))
    return ((np.stack(planes, axis=-1) + noise) % (top + 1)).astype(dtype)


def wide_format(format):
    return format + "16"


@pytest.mark.parametrize("path", LOSSLESS + ARITHMETIC, ids=lambda p: p.name)
def test_decode_depths_equal_c_api(clib, path):
    data = path.read_bytes()
    precision = tessera.info(data).precision
    for format in ("GRAY", "RGB"):
        narrow = clib.decode(data, format)
        wide = clib.decode(data, wide_format(format))
        by_default = tessera.decode(data, format=format)
        expected = wide if precision > 8 else narrow
        assert by_default.dtype == expected.dtype and np.array_equal(by_default, expected), format
        got8 = tessera.decode(path, format=format, depth=8)
        got16 = tessera.decode(path, format=format, depth=16)
        assert got8.dtype == np.uint8 and np.array_equal(got8, narrow), format
        assert got16.dtype == np.uint16 and np.array_equal(got16, wide), format
    if precision > 8:
        assert tessera.decode(data).max() > 255
        assert [a.dtype for a in tessera.decode_many([data, data], 2)] == [np.uint16] * 2


LOSSLESS_CASES = [
    # (channels, dtype, predictor, precision, point transform)
    (1, np.uint16, 1, 16, 0),
    (1, np.uint16, 4, 12, 0),
    (3, np.uint16, 7, 10, 0),
    (1, np.uint16, 6, 12, 3),
    (3, np.uint16, 3, 16, 2),
    (3, np.uint8, 5, 8, 0),
    (1, np.uint8, 2, 6, 1),
    (3, np.uint16, 2, 2, 0),
]


@pytest.mark.parametrize("channels,dtype,predictor,precision,point_transform", LOSSLESS_CASES)
def test_lossless_round_trip_is_exact_and_equals_c_api(clib, channels, dtype, predictor,
                                                       precision, point_transform):
    pixels = samples(23, 37, channels, precision, dtype, seed=predictor)
    jpeg = tessera.encode(pixels, lossless=predictor, precision=precision,
                          point_transform=point_transform)
    assert jpeg == clib.encode(pixels, lossless=predictor, precision=precision,
                               point_transform=point_transform)
    i = tessera.info(jpeg)
    assert (i.process, i.precision, i.predictor, i.point_transform) == \
        ("lossless", precision, predictor, point_transform)
    back = tessera.decode(jpeg, format="GRAY" if channels == 1 else "RGB", depth=16)
    kept = (pixels >> point_transform) << point_transform  # the dropped bits come back as 0
    assert back.dtype == np.uint16 and np.array_equal(back, kept.astype(np.uint16))
    if precision > 8:
        assert np.array_equal(tessera.decode(jpeg, format="GRAY" if channels == 1 else "RGB"),
                              back)


def test_lossless_array_layouts_encode_like_their_copy():
    pixels = samples(40, 50, 3, 12, np.uint16)
    expected = tessera.encode(pixels[3:30, 5:45], lossless=1, precision=12)
    crop = pixels[3:30, 5:45]  # rows further apart than their width, read in place
    assert tessera.encode(crop, lossless=1, precision=12) == expected
    swapped = np.ascontiguousarray(pixels[3:30, 5:45]).astype(">u2")  # big-endian samples
    assert tessera.encode(swapped, lossless=1, precision=12) == expected
    assert tessera.encode(np.asfortranarray(crop), lossless=1, precision=12) == expected


def test_wide_decode_auto_orient_turns_the_samples_upright():
    pixels = samples(24, 40, 1, 16, np.uint16)
    jpeg = tessera.encode(pixels, lossless=1, exif=exif_with_orientation(6))
    upright = tessera.decode(jpeg, format="GRAY", auto_orient=True)
    assert upright.dtype == np.uint16
    assert np.array_equal(upright, np.rot90(pixels, -1))


EFFORT_CASES = [
    # (channels, options)
    (3, {"effort": 1}),
    (3, {"effort": 2, "quality": 90, "subsampling": "444"}),
    (3, {"effort": 3, "progressive": True}),
    (1, {"effort": 2, "quality": 40}),
    (3, {"effort": 2, "tune": "psnr", "progressive": True}),
]


@pytest.mark.parametrize("channels,options,process", [
    (3, {}, "extended"),
    (1, {"progressive": True}, "progressive"),
    (3, {"lossless": 4}, "lossless"),
    (1, {"lossless": 7, "precision": 12}, "lossless"),
])
def test_arithmetic_bytes_equal_c_api_and_decode_as_the_huffman_twin(clib, channels, options,
                                                                   process):
    wide = options.get("precision", 8) > 8
    pixels = (samples(29, 41, channels, 12, np.uint16, seed=channels) if wide
              else gradient(29, 41, channels, seed=channels))
    jpeg = tessera.encode(pixels, arithmetic=True, **options)
    assert jpeg == clib.encode(pixels, arithmetic=True, **options)
    i = tessera.info(jpeg)
    assert (i.process, i.arithmetic) == (process, True)
    # The same coefficients or samples, coded the other way.
    huffman = tessera.encode(pixels, **options)
    assert not tessera.info(huffman).arithmetic
    fmt = "GRAY" if channels == 1 else "RGB"
    back = tessera.decode(jpeg, format=fmt)
    assert np.array_equal(back, tessera.decode(huffman, format=fmt))
    if "lossless" in options:
        assert np.array_equal(back.reshape(pixels.shape), pixels)


@pytest.mark.parametrize("channels,options", EFFORT_CASES)
def test_effort_bytes_equal_c_api(clib, channels, options):
    pixels = gradient(48, 56, channels, seed=channels)
    c_options = dict(options)
    c_options["subsampling"] = int(c_options.get("subsampling", 420))
    c_options["tune"] = {"ssim": 0, "psnr": 1}[c_options.get("tune", "ssim")]
    jpeg = tessera.encode(pixels, **options)
    assert jpeg == clib.encode(pixels, **c_options)
    # Effort trades time for bits: never the same file as the standard encoder.
    plain = {k: v for k, v in options.items() if k not in ("effort", "tune")}
    assert jpeg != tessera.encode(pixels, **plain)


def test_unknown_tune_is_refused():
    with pytest.raises(ValueError, match="tune"):
        tessera.encode(gradient(8, 8, 3, seed=1), effort=1, tune="vmaf")


@pytest.mark.parametrize("path", LOSSLESS + ARITHMETIC, ids=lambda p: p.name)
def test_info_fields_equal_c_report(clib, path):
    data = path.read_bytes()
    report = clib.info(data)
    i = tessera.info(data)
    assert (i.width, i.height, i.components, i.precision, i.progressive) == \
        (report.image_width, report.image_height, report.components, report.precision,
         bool(report.progressive))
    assert (i.predictor or 0, i.point_transform) == (report.lossless, report.point_transform)
    assert (i.process == "lossless") == (report.lossless != 0)
    assert i.arithmetic == bool(report.arithmetic)


@pytest.mark.parametrize("name,process,arithmetic,precision", [
    ("lossless/pvrg-gray16-p4.jpg", "lossless", False, 16),
    ("lossless/pvrg-rgb10-p5-scans.jpg", "lossless", False, 10),
    ("corpus/arith/video-001.q50.420.arith.restarts.jpeg", "extended", True, 8),
    ("corpus/arith/video-001.q50.422.arith.progressive.jpeg", "progressive", True, 8),
    ("corpus/jpeg/tower.jpg", "baseline", False, 8),
    ("corpus/jpeg/tower_progressive.jpg", "progressive", False, 8),
])
def test_info_names_the_process(name, process, arithmetic, precision):
    i = tessera.info(DATA / name)
    assert (i.process, i.arithmetic, i.precision) == (process, arithmetic, precision)
    assert f"process={process!r}" in repr(i) and f"precision={precision}" in repr(i)
    assert (i.predictor is None) == (process != "lossless")


def test_info_tells_extended_sequential_from_baseline():
    # The same frame under SOF1 (extended sequential, Huffman): legal with
    # 8-bit tables, decoded alike; only the marker tells the two apart.
    jpeg = tessera.encode(gradient(16, 16, 3))
    at = jpeg.index(b"\xff\xc0")
    extended = jpeg[:at] + b"\xff\xc1" + jpeg[at + 2:]
    assert tessera.info(jpeg).process == "baseline"
    assert tessera.info(extended).process == "extended"
    assert np.array_equal(tessera.decode(extended), tessera.decode(jpeg))


@pytest.mark.parametrize("array,options,error", [
    (np.zeros((8, 8, 3), np.uint16), {}, TypeError),  # uint16 is for lossless
    (np.zeros((8, 8, 3), np.float32), {"lossless": 1}, TypeError),
    (np.zeros((8, 8, 3), np.int16), {"lossless": 1}, TypeError),
    (np.zeros((8, 8, 4), np.uint16), {"lossless": 1}, ValueError),  # no 16-bit RGBA
    (np.zeros((8, 8), np.uint8), {"lossless": 0}, ValueError),
    (np.zeros((8, 8), np.uint8), {"lossless": 8}, ValueError),
    (np.zeros((8, 8), np.uint8), {"lossless": True}, ValueError),
    (np.zeros((8, 8), np.uint16), {"lossless": 1, "precision": 17}, ValueError),
    (np.zeros((8, 8), np.uint16), {"lossless": 1, "precision": 1}, ValueError),
    (np.zeros((8, 8), np.uint8), {"lossless": 1, "precision": 9}, ValueError),
    (np.zeros((8, 8), np.uint16), {"lossless": 1, "precision": 12, "point_transform": 12},
     ValueError),
    (np.full((8, 8), 4096, np.uint16), {"lossless": 1, "precision": 12}, ValueError),
    (np.zeros((8, 8), np.uint8), {"lossless": 1, "progressive": True}, ValueError),
    (np.zeros((8, 8), np.uint8), {"lossless": 1, "effort": 1}, ValueError),
    (np.zeros((8, 8), np.uint8), {"precision": 8}, ValueError),  # lossless options alone
    (np.zeros((8, 8), np.uint8), {"point_transform": 1}, ValueError),
    (np.zeros((8, 8), np.uint8), {"effort": 4}, ValueError),
    (np.zeros((8, 8), np.uint8), {"effort": -1}, ValueError),
    (np.zeros((8, 8), np.uint8), {"effort": 1.0}, TypeError),
])
def test_encode_refuses_wrong_wide_arrays_and_options(array, options, error):
    with pytest.raises(error):
        tessera.encode(array, **options)


def test_decode_refuses_wrong_depths():
    data = (DATA / "lossless" / "pvrg-gray16-p4.jpg").read_bytes()
    for depth in (0, 12, True, "16"):
        with pytest.raises(ValueError):
            tessera.decode(data, depth=depth)
    with pytest.raises(ValueError, match="depth=8"):
        tessera.decode(data, format="RGBA")
    assert tessera.decode(data, format="RGBA", depth=8).dtype == np.uint8
