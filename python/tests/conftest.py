"""Shared fixtures: the test files, the C library reached through ctypes (the
reference the package must equal) and the tessera tool."""

import ctypes
import os
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = pathlib.Path(os.environ.get("TESSERA_TEST_DATA", ROOT / "tests" / "data"))
JPEGS = sorted(p for p in (DATA / "corpus").rglob("*") if p.suffix in (".jpg", ".jpeg"))

FORMAT_BYTES = {"GRAY": (1, 1), "RGB": (3, 3), "RGBA": (4, 4), "BGRA": (5, 4)}


def _required(variable):
    value = os.environ.get(variable)
    if not value or not os.path.exists(value):
        pytest.fail(f"{variable} must name the built file (CTest sets it)", pytrace=False)
    return value


class _DecodeOptions(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("scale_denominator", ctypes.c_int),
                ("max_memory", ctypes.c_size_t), ("max_pixels", ctypes.c_uint64)]


class _EncodeOptions(ctypes.Structure):
    _fields_ = [("quality", ctypes.c_int), ("subsampling", ctypes.c_int),
                ("progressive", ctypes.c_int), ("optimize", ctypes.c_int)]


class CLibrary:
    """The one-call C API of libtessera.so, called directly."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.tessera_free.argtypes = [ctypes.c_void_p]

    def decode(self, data, format="RGB", scale=1):
        code, bpp = FORMAT_BYTES[format]
        pixels = ctypes.POINTER(ctypes.c_uint8)()
        w, h = ctypes.c_uint32(), ctypes.c_uint32()
        message = ctypes.create_string_buffer(200)
        options = _DecodeOptions(code, scale, 0, 0)
        rc = self.lib.tessera_decode(data, ctypes.c_size_t(len(data)), ctypes.byref(options),
                                     ctypes.byref(pixels), ctypes.byref(w), ctypes.byref(h),
                                     message, ctypes.c_size_t(200))
        if rc != 0:
            return rc, message.value.decode()
        out = np.frombuffer(ctypes.string_at(pixels, w.value * h.value * bpp), np.uint8)
        self.lib.tessera_free(pixels)
        return out.reshape(h.value, w.value, bpp)

    def encode(self, array, quality=75, subsampling=420, progressive=False, optimize=False):
        a = np.ascontiguousarray(array)
        if a.ndim == 2:
            a = a[:, :, None]
        fmt = {1: 1, 3: 3, 4: 4}[a.shape[2]]
        jpeg = ctypes.POINTER(ctypes.c_uint8)()
        size = ctypes.c_size_t()
        message = ctypes.create_string_buffer(200)
        options = _EncodeOptions(quality, subsampling, int(progressive), int(optimize))
        rc = self.lib.tessera_encode(a.ctypes.data_as(ctypes.c_void_p), ctypes.c_uint32(a.shape[1]),
                                     ctypes.c_uint32(a.shape[0]), ctypes.c_size_t(0), fmt,
                                     ctypes.byref(options), ctypes.byref(jpeg), ctypes.byref(size),
                                     message, ctypes.c_size_t(200))
        assert rc == 0, message.value
        out = ctypes.string_at(jpeg, size.value)
        self.lib.tessera_free(jpeg)
        return out


@pytest.fixture(scope="session")
def clib():
    return CLibrary(_required("TESSERA_LIBRARY"))


@pytest.fixture(scope="session")
def tool():
    return _required("TESSERA_TOOL")


def gradient(height, width, channels, seed=0):
    """A smooth picture with some noise: compresses like a photo, small."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    planes = [(x * 255 // max(width - 1, 1) + 40 * c) % 256 for c in range(channels)]
    base = np.stack(planes, axis=-1) if channels > 1 else planes[0][:, :, None]
    noise = rng.integers(0, 24, size=(height, width, channels))
    return ((base + (y[:, :, None] % 32) * 3 + noise) % 256).astype(np.uint8)


def exif_with_orientation(orientation):
    """A minimal big-endian Exif payload holding only the orientation tag."""
    tiff = b"MM\x00\x2a" + (8).to_bytes(4, "big") + (1).to_bytes(2, "big")
    tiff += (0x0112).to_bytes(2, "big") + (3).to_bytes(2, "big") + (1).to_bytes(4, "big")
    tiff += orientation.to_bytes(2, "big") + b"\x00\x00" + (0).to_bytes(4, "big")
    return b"Exif\x00\x00" + tiff


def fake_icc_profile(space=b"RGB ", size=600):
    """Bytes shaped like an ICC profile header (size, color space) for round trips."""
    body = bytearray((i * 7) % 256 for i in range(size))
    body[0:4] = size.to_bytes(4, "big")
    body[16:20] = space
    body[36:40] = b"acsp"
    return bytes(body)
