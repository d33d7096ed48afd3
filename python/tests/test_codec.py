"""The numpy package against the C one-call API, the tool, and hostile input."""

import concurrent.futures
import gc
import os
import pathlib
import subprocess
import sys
import tracemalloc
import warnings

import numpy as np
import pytest

import tessera
from conftest import DATA, JPEGS, exif_with_orientation, fake_icc_profile, gradient

FORMATS = ("RGB", "RGBA", "BGRA", "GRAY")
SCALES = (1, 2, 4, 8)


@pytest.mark.parametrize("path", JPEGS, ids=lambda p: p.name)
def test_decode_equals_c_api_at_every_format_and_scale(clib, path):
    data = path.read_bytes()
    for format in FORMATS:
        for scale in SCALES:
            expected = clib.decode(data, format, scale)
            if isinstance(expected, tuple):  # the C call refuses it: so must we
                with pytest.raises(tessera.Error) as e:
                    tessera.decode(data, format=format, scale=scale)
                assert (e.value.code, e.value.message) == expected
                continue
            got = tessera.decode(path if scale == 1 else data, format=format, scale=scale)
            assert got.dtype == np.uint8 and got.shape == expected.shape, (format, scale)
            assert np.array_equal(got, expected), (format, scale)


@pytest.mark.parametrize("kind", ["bytes", "bytearray", "memoryview", "numpy", "str", "path"])
def test_decode_takes_buffers_and_paths(kind):
    path = DATA / "corpus" / "jpeg" / "tower_grayscale.jpg"
    raw = path.read_bytes()
    source = {"bytes": raw, "bytearray": bytearray(raw), "memoryview": memoryview(raw),
              "numpy": np.frombuffer(raw, np.uint8), "str": str(path), "path": path}[kind]
    assert np.array_equal(tessera.decode(source), tessera.decode(raw))


ENCODE_CASES = [
    # (height, width, channels, options)
    (37, 53, 3, {}),
    (37, 53, 3, {"quality": 95, "subsampling": "444"}),
    (40, 33, 3, {"quality": 20, "subsampling": "422", "optimize": True}),
    (64, 48, 3, {"progressive": True}),
    (64, 48, 3, {"progressive": True, "optimize": True, "subsampling": 420}),
    (31, 17, 1, {"quality": 90}),
    (16, 16, 4, {"quality": 60}),
    (1, 1, 3, {}),
]


@pytest.mark.parametrize("height,width,channels,options", ENCODE_CASES)
def test_encode_equals_c_api(clib, height, width, channels, options):
    pixels = gradient(height, width, channels, seed=height)
    c_options = dict(options)
    c_options["subsampling"] = int(c_options.get("subsampling", 420))
    assert tessera.encode(pixels, **options) == clib.encode(pixels, **c_options)


def test_two_dimensional_array_is_gray(clib):
    pixels = gradient(20, 30, 1)
    assert tessera.encode(pixels[:, :, 0]) == clib.encode(pixels)


@pytest.mark.parametrize("view", [
    lambda a: a[3:40, 5:50],          # rows further apart than their width: no copy
    lambda a: a[::2],                 # every other row: no copy
    lambda a: a[:, ::2],              # every other pixel: copied
    lambda a: a[::-1],                # reversed rows: copied
    lambda a: a[..., ::-1],           # reversed channels: copied
    lambda a: np.asfortranarray(a),
    lambda a: a.transpose(1, 0, 2),
], ids=["crop", "row-step", "pixel-step", "flipped", "bgr", "fortran", "transposed"])
def test_strided_and_non_contiguous_arrays_encode_like_their_copy(view):
    pixels = view(gradient(48, 64, 3))
    assert tessera.encode(pixels) == tessera.encode(np.ascontiguousarray(pixels))


@pytest.mark.parametrize("view,copied", [
    (lambda a: a[10:470, 20:600], False),
    (lambda a: a[::3], False),
    (lambda a: a[:, ::2], True),
])
def test_rows_of_packed_pixels_are_not_copied(view, copied):
    pixels = view(gradient(480, 640, 3))
    tessera.encode(pixels)
    tracemalloc.start()
    try:
        tessera.encode(pixels)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (peak >= pixels.size) == copied, peak  # numpy reports its buffers to tracemalloc


def test_read_only_array_encodes():
    pixels = gradient(24, 24, 3)
    frozen = pixels.copy()
    frozen.setflags(write=False)
    assert tessera.encode(frozen) == tessera.encode(pixels)


@pytest.mark.parametrize("array,error", [
    (np.zeros((8, 8, 3), np.float32), TypeError),
    (np.zeros((8, 8, 3), np.uint16), TypeError),
    (np.zeros((8, 8, 3), np.int8), TypeError),
    (np.zeros((8, 8, 2), np.uint8), ValueError),
    (np.zeros((8, 8, 3, 1), np.uint8), ValueError),
    (np.zeros((8,), np.uint8), ValueError),
    (np.zeros((0, 8, 3), np.uint8), ValueError),
    (np.zeros((8, 70000), np.uint8), ValueError),
])
def test_encode_refuses_wrong_arrays(array, error):
    with pytest.raises(error):
        tessera.encode(array)


@pytest.mark.parametrize("options", [
    {"quality": 0}, {"quality": 101}, {"quality": 1.5}, {"subsampling": "411"},
    {"icc_profile": "text"}, {"comment": b"x" * 70000}, {"exif": b"x" * 70000},
])
def test_encode_refuses_wrong_options(options):
    with pytest.raises((TypeError, ValueError)):
        tessera.encode(gradient(8, 8, 3), **options)


@pytest.mark.parametrize("options", [
    {"format": "YUV"}, {"scale": 3}, {"scale": True}, {"threads": -1}, {"threads": 1.0},
    {"max_pixels": 0}, {"max_memory": -5},
])
def test_decode_refuses_wrong_options(options):
    with pytest.raises((TypeError, ValueError)):
        tessera.decode((DATA / "corpus" / "jpeg" / "tower.jpg").read_bytes(), **options)


def test_decode_refuses_what_is_not_data():
    with pytest.raises(TypeError):
        tessera.decode(12345)
    with pytest.raises(TypeError):
        tessera.decode(memoryview(b"abcdef")[::2])
    with pytest.raises(FileNotFoundError):
        tessera.decode(DATA / "no such file.jpg")


TOWER = (DATA / "corpus" / "jpeg" / "tower.jpg").read_bytes()


@pytest.mark.parametrize("data,code", [
    (b"", 42),                       # "Empty input file"
    (b"GIF89a and more", 53),        # "Not a JPEG file: starts with 0x47 0x49"
    (TOWER[:200], None),             # cut inside the header
])
def test_garbage_empty_and_cut_headers_raise_error(data, code):
    for call in (tessera.decode, tessera.info, tessera.transform):
        with pytest.raises(tessera.Error) as e:
            call(data)
        assert e.value.message and str(e.value) == e.value.message
        if code is not None:
            assert e.value.code == code


def test_truncated_image_data_warns_or_raises_when_strict():
    cut = TOWER[: len(TOWER) // 2]
    with pytest.warns(tessera.DataWarning, match="Premature end of JPEG file"):
        pixels = tessera.decode(cut)
    assert pixels.shape == (512, 512, 3)
    with pytest.raises(tessera.Error, match="Premature end of JPEG file") as e:
        tessera.decode(cut, strict=True)
    assert not isinstance(e.value, tessera.LimitError)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tessera.decode(TOWER, strict=True)  # a clean file warns of nothing


def test_limits_raise_limit_error():
    crashers = DATA / "crashers"
    with pytest.raises(tessera.LimitError, match="pixel limit"):
        tessera.decode(TOWER, max_pixels=512 * 511)
    assert tessera.decode(TOWER, max_pixels=512 * 512).shape == (512, 512, 3)
    progressive = (DATA / "corpus" / "jpeg" / "tower_progressive.jpg").read_bytes()
    with pytest.raises(tessera.LimitError, match="memory limit") as e:
        tessera.decode(progressive, max_memory=100000)
    assert e.value.code == 1001
    with pytest.raises(tessera.LimitError, match="scan limit"):
        tessera.decode(crashers / "thousands-of-empty-scans.jpg")
    with pytest.raises(tessera.LimitError):
        tessera.decode(crashers / "huge-progressive-header.jpg")
    assert tessera.info(crashers / "huge-progressive-header.jpg").width > 16384


def test_info_reads_the_header():
    i = tessera.info(DATA / "corpus" / "jpeg" / "tower_progressive.jpg")
    assert (i.width, i.height, i.components, i.color_space) == (512, 512, 3, "ycbcr")
    assert i.progressive and not i.arithmetic and i.precision == 8
    assert i.orientation is None and i.icc_profile_size == 0 and i.shape == (512, 512, 3)
    assert repr(i).startswith("Info(width=512, height=512, components=3")
    assert tessera.info(DATA / "corpus" / "jpeg" / "video-001.cmyk.jpeg").color_space == "cmyk"
    assert tessera.info(DATA / "corpus" / "jpeg" / "tower_grayscale.jpg").color_space == "gray"


def test_icc_profile_and_exif_round_trip():
    profile = fake_icc_profile(size=70000)  # more than one APP2 chunk
    exif = exif_with_orientation(6)
    jpeg = tessera.encode(gradient(40, 60, 3), icc_profile=profile, exif=exif, comment="made here")
    assert tessera.read_icc_profile(jpeg) == profile
    assert tessera.read_exif(jpeg) == exif
    assert tessera.exif_orientation(jpeg) == 6
    i = tessera.info(jpeg)
    assert (i.icc_profile_size, i.orientation) == (len(profile), 6)
    assert b"\xff\xfe\x00\x0bmade here" in jpeg
    # Exif given without its header gets one.
    assert tessera.read_exif(tessera.encode(gradient(8, 8, 3), exif=exif[6:])) == exif
    assert tessera.read_icc_profile(tessera.encode(gradient(8, 8, 3))) is None


@pytest.mark.parametrize("orientation,turn", [
    (1, lambda a: a),
    (2, lambda a: a[:, ::-1]),
    (3, lambda a: a[::-1, ::-1]),
    (6, lambda a: np.rot90(a, -1)),
    (8, lambda a: np.rot90(a, 1)),
    (5, lambda a: a.transpose(1, 0, 2)),
])
def test_decode_auto_orient_turns_the_pixels_upright(orientation, turn):
    jpeg = tessera.encode(gradient(24, 40, 3), exif=exif_with_orientation(orientation))
    stored = tessera.decode(jpeg)
    upright = tessera.decode(jpeg, auto_orient=True)
    assert np.array_equal(upright, turn(stored))
    assert upright.flags["C_CONTIGUOUS"]


def test_transform_keeps_icc_and_rewrites_exif():
    profile = fake_icc_profile()
    jpeg = tessera.encode(gradient(48, 32, 3), icc_profile=profile, exif=exif_with_orientation(6))
    turned = tessera.transform(jpeg, auto_orient=True, copy="all")
    i = tessera.info(turned)
    assert (i.width, i.height, i.orientation) == (48, 32, 1)
    assert tessera.read_icc_profile(turned) == profile
    kept = tessera.transform(jpeg, rotate=90)  # copy="exif", the default, keeps it rewritten
    assert tessera.read_exif(kept) is not None
    assert tessera.info(kept).width == 48
    assert tessera.read_icc_profile(kept) == profile
    assert tessera.read_exif(tessera.transform(jpeg, rotate=90, copy="icc")) is None
    assert tessera.read_icc_profile(tessera.transform(jpeg, copy="none")) is None
    gray = tessera.decode(tessera.transform(jpeg, grayscale=True), format="GRAY")
    assert gray.shape == (48, 32, 1)


def test_transform_refuses_wrong_options():
    for options in ({"rotate": 45}, {"flip": "diagonal"}, {"copy": "some"},
                    {"rotate": 90, "flip": "h"}, {"transpose": True, "transverse": True}):
        with pytest.raises(ValueError):
            tessera.transform(TOWER, **options)
    with pytest.raises(ValueError, match="grayscale"):
        tessera.transform(DATA / "corpus" / "jpeg" / "video-001.cmyk.jpeg", grayscale=True)


@pytest.mark.parametrize("options,arguments", [
    ({"rotate": 90}, ["--rotate", "90"]),
    ({"flip": "horizontal", "trim": True}, ["--flip", "horizontal", "--trim"]),
    ({"transpose": True, "copy": "all"}, ["--transpose", "--copy", "all"]),
    ({"grayscale": True, "copy": "none"}, ["--grayscale", "--copy", "none"]),
    ({"auto_orient": True}, ["--auto-orient"]),
])
def test_transform_equals_the_tool(tool, tmp_path, options, arguments):
    source = DATA / "corpus" / "jpeg" / "video-001.q50.422.jpeg"
    out = tmp_path / "out.jpg"
    subprocess.run([tool, "transform", *arguments, str(source), "-o", str(out)], check=True)
    assert tessera.transform(source, **options) == out.read_bytes()


# A camera photo with an Exif block: the default keeps it (rewritten), as the
# tool's does, and every other choice gives the tool's bytes too.
@pytest.mark.parametrize("options,arguments", [
    ({"rotate": 90}, ["--rotate", "90"]),
    ({"flip": "vertical", "copy": "exif"}, ["--flip", "vertical", "--copy", "exif"]),
    ({"auto_orient": True, "rotate": 180}, ["--auto-orient", "--rotate", "180"]),
    ({"transverse": True, "copy": "icc"}, ["--transverse", "--copy", "icc"]),
    ({"rotate": 270, "copy": "all"}, ["--rotate", "270", "--copy", "all"]),
])
def test_transform_of_an_exif_photo_equals_the_tool(tool, tmp_path, options, arguments):
    out = tmp_path / "out.jpg"
    source = DATA / "corpus" / "jpeg" / "tower.jpg"
    subprocess.run([tool, "transform", *arguments, str(source), "-o", str(out)], check=True)
    assert tessera.transform(TOWER, **options) == out.read_bytes()
    assert (tessera.read_exif(out.read_bytes()) is None) == (options.get("copy") == "icc")


def test_threads_give_the_same_arrays_as_one():
    paths = [p for p in JPEGS if "photo" not in p.parts][:8]
    one = [tessera.decode(p, scale=2) for p in paths]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        many = list(pool.map(lambda p: tessera.decode(p, scale=2), paths * 2))
    assert all(np.array_equal(a, b) for a, b in zip(one * 2, many))
    for threads in (1, 8, 0):
        pooled = tessera.decode_many([str(p) for p in paths], threads=threads, scale=2)
        assert all(np.array_equal(a, b) for a, b in zip(one, pooled))
    assert tessera.decode_many([]) == []


def test_decode_many_raises_the_first_failure_and_warns_per_item():
    cut = TOWER[: len(TOWER) // 2]
    with pytest.raises(tessera.Error) as e:
        tessera.decode_many([TOWER, b"nonsense", b""], threads=2)
    assert e.value.code == 53
    with pytest.warns(tessera.DataWarning, match="item 1: Premature end"):
        arrays = tessera.decode_many([TOWER, cut])
    assert [a.shape for a in arrays] == [(512, 512, 3)] * 2


def _rss_kib():
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_ten_thousand_calls_leak_neither_references_nor_memory():
    small = tessera.encode(gradient(32, 32, 3))
    pixels = gradient(32, 32, 3)

    def calls(n):
        for _ in range(n):
            tessera.decode(small)
            tessera.encode(pixels)
            tessera.info(small)
            try:
                tessera.decode(b"\xff\xd8 broken")
            except tessera.Error:
                pass

    calls(500)
    gc.collect()
    refs = sys.getrefcount(small), sys.getrefcount(pixels)
    objects = len(gc.get_objects())
    before = _rss_kib()
    calls(2500)
    gc.collect()
    assert (sys.getrefcount(small), sys.getrefcount(pixels)) == refs
    assert len(gc.get_objects()) - objects < 100
    # 10,000 calls; a leak of even one small buffer a call would show as
    # megabytes. (Under AddressSanitizer freed memory is held back in its
    # quarantine, so the resident size grows anyway.)
    if not os.environ.get("TESSERA_SANITIZED"):
        assert _rss_kib() - before < 1024


def test_twelve_bit_arrays_round_trip_and_match_the_pvrg_file():
    rng = np.random.default_rng(12)
    y, x = np.mgrid[0:40, 0:56]
    rgb = np.stack([(x * 73) % 4096, (y * 101) % 4096, (x * y) % 4096], axis=2)
    rgb = np.clip(rgb + rng.integers(-20, 20, rgb.shape), 0, 4095).astype(np.uint16)
    for progressive in (False, True):
        data = tessera.encode(rgb, precision=12, quality=95, subsampling="444",
                              progressive=progressive)
        info = tessera.info(data)
        assert info.precision == 12 and info.progressive == progressive
        back = tessera.decode(data)
        assert back.dtype == np.uint16 and back.shape == rgb.shape
        # Within the rounding of the transforms and the color conversion.
        assert np.abs(back.astype(int) - rgb).mean() < 30
    with pytest.raises(ValueError):
        tessera.encode(np.full((8, 8), 4096, np.uint16), precision=12)
    pvrg = (DATA / "twelve_bit" / "pvrg-gray12-seq.jpg").read_bytes()
    gray = tessera.decode(pvrg, format="GRAY")
    assert gray.dtype == np.uint16 and gray.shape[:2] == (23, 37)
    want = np.frombuffer((DATA / "twelve_bit" / "pvrg-gray12-seq.decoded.pgm").read_bytes()[-37 * 23 * 2:],
                         ">u2").reshape(23, 37)
    assert np.abs(gray.reshape(23, 37).astype(int) - want).max() <= 1
