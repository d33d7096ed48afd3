"""JPEG decoding and encoding with numpy arrays, on the Tessera library.

    >>> import tessera
    >>> pixels = tessera.decode("photo.jpg")             # (H, W, 3) uint8
    >>> thumb = tessera.decode(data, scale=4)            # 1/4 of the size
    >>> jpeg = tessera.encode(pixels, quality=90)        # bytes
    >>> tessera.info(jpeg)
    Info(width=2560, height=1600, components=3, color_space='ycbcr', ...)

Every call releases the GIL while the library works and may be made from
many threads at once; :func:`decode_many` decodes a list on native threads.
Failures raise :class:`Error` (with ``.code`` and the library's message),
limits :class:`LimitError`, and damaged data that still decode give a
:class:`DataWarning` (or an :class:`Error` with ``strict=True``).
:mod:`tessera.dask` spreads folders of photos over a Dask cluster.
"""

from __future__ import annotations

import os
import warnings as _warnings

import numpy as _np

from . import _tessera
from ._errors import DataWarning, Error, LimitError

__all__ = [
    "DataWarning",
    "Error",
    "Info",
    "LimitError",
    "decode",
    "decode_many",
    "encode",
    "exif_orientation",
    "info",
    "read_exif",
    "read_icc_profile",
    "transform",
]

__version__ = "1.0.0"
library_version: str = _tessera.library_version()

#: Images with more pixels than this are refused unless ``max_pixels`` is raised.
DEFAULT_MAX_PIXELS: int = _tessera.DEFAULT_MAX_PIXELS
#: The library's working memory for one decode, in bytes, unless ``max_memory`` is raised.
DEFAULT_MAX_MEMORY: int = _tessera.DEFAULT_MAX_MEMORY

# The library counts memory in 32 bits; more cannot be asked for.
_MEMORY_CEILING = 2**31 - 1
_PIXEL_CEILING = 2**64 - 1

_FORMATS = {"RGB": _tessera.RGB, "RGBA": _tessera.RGBA, "BGRA": _tessera.BGRA, "GRAY": _tessera.GRAY}
_SCALES = (1, 2, 4, 8)
_COLOR_SPACES = {0: "unknown", 1: "gray", 2: "rgb", 3: "ycbcr", 4: "cmyk", 5: "ycck"}
_ENCODE_FORMATS = {1: _tessera.GRAY, 3: _tessera.RGB, 4: _tessera.RGBA}
_MAX_DIMENSION = 65500
_MAX_SEGMENT = 65533  # payload bytes of one JPEG marker segment


# ---- arguments ---------------------------------------------------------------


def _source(data):
    """A path as str (files are read by the native code without the GIL), or the buffer itself."""
    if isinstance(data, str):
        return data
    if isinstance(data, os.PathLike):
        path = os.fspath(data)
        return os.fsdecode(path) if isinstance(path, bytes) else path
    return data


def _whole(name, value, low, high=None):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < low or (high is not None and value > high):
        bounds = f"{low}..{high}" if high is not None else f"at least {low}"
        raise ValueError(f"{name} must be {bounds}, not {value}")
    return value


def _format_code(format):
    if not isinstance(format, str) or format.upper() not in _FORMATS:
        raise ValueError(f"format must be one of {', '.join(map(repr, _FORMATS))}, not {format!r}")
    return _FORMATS[format.upper()]


def _scale(scale):
    if isinstance(scale, bool) or scale not in _SCALES:
        raise ValueError(f"scale must be 1, 2, 4 or 8 (the size is divided by it), not {scale!r}")
    return int(scale)


def _threads(threads):
    """Threads one decode may use: 0 lets the library choose."""
    return _whole("threads", threads, 0)


def _limit(name, value, ceiling):
    if value is None:
        return ceiling
    return min(_whole(name, value, 1), ceiling)


def _decode_args(format, scale, threads, max_pixels, max_memory, auto_orient):
    return (
        _format_code(format),
        _scale(scale),
        _threads(threads),
        _limit("max_pixels", max_pixels, _PIXEL_CEILING),
        _limit("max_memory", max_memory, _MEMORY_CEILING),
        bool(auto_orient),
    )


def _report_damage(warning_count, code, text, strict, where=""):
    if warning_count == 0:
        return
    if strict:
        raise Error(f"{where}{text}", code)
    more = f" ({warning_count} warnings)" if warning_count > 1 else ""
    _warnings.warn(DataWarning(f"{where}{text}{more}"), stacklevel=3)


# ---- decoding ----------------------------------------------------------------


def decode(
    data,
    *,
    format="RGB",
    scale=1,
    threads=0,
    max_pixels=DEFAULT_MAX_PIXELS,
    max_memory=DEFAULT_MAX_MEMORY,
    strict=False,
    auto_orient=False,
):
    """Decodes a JPEG image into an array of shape (height, width, channels), uint8.

    data: the JPEG datastream as bytes, bytearray, memoryview or any other
        contiguous buffer, or a path (str or os.PathLike) to read it from.
    format: "RGB" (3 channels), "RGBA" or "BGRA" (4, alpha 255) or "GRAY" (1).
        Grayscale, RGB-coded and CMYK images are converted to it.
    scale: 1, 2, 4 or 8; the image is decoded at 1/scale of its size
        (rounded up), which is much faster than decoding it whole.
    threads: threads the library may use for this one image; 0 lets it
        choose. Accepted and checked; decoding one image currently runs on
        the calling thread (use decode_many or Python threads for many).
    max_pixels: images with more pixels (width x height) are refused with
        LimitError before any pixel memory is taken; None lifts the limit.
    max_memory: bytes of working memory the library may take (at most
        2**31 - 1, the library's own bound; None asks for that).
    strict: raise Error for damaged data instead of a DataWarning.
    auto_orient: turn the pixels upright by the Exif orientation tag.

    Images of more than 8 bits per sample are refused (Error) until the
    library decodes them; they will then come as uint16.
    Raises Error (``.code``, ``.message``), LimitError, OSError for a path
    that cannot be read, TypeError or ValueError for wrong arguments.
    """
    args = _decode_args(format, scale, threads, max_pixels, max_memory, auto_orient)
    pixels, count, code, text, _ = _tessera.decode(_source(data), *args, False)
    _report_damage(count, code, text, strict)
    return pixels


def decode_many(
    items,
    threads=0,
    *,
    format="RGB",
    scale=1,
    max_pixels=DEFAULT_MAX_PIXELS,
    max_memory=DEFAULT_MAX_MEMORY,
    strict=False,
    auto_orient=False,
):
    """Decodes a list of JPEG datastreams or paths in parallel; returns their arrays in order.

    threads: native threads of the pool (0: one per core). The options are
    those of decode. If an item fails, the failure of the first one in the
    list is raised (after all have been tried) and no arrays are returned.
    Damaged items give one DataWarning each (naming the item's index), or
    with strict=True the Error of the first one.
    """
    pool = _whole("threads", threads, 0)
    args = _decode_args(format, scale, 0, max_pixels, max_memory, auto_orient)
    sources = [_source(item) for item in items]
    if not sources:
        return []
    results = _tessera.decode_many(sources, pool, *args)
    for index, (_, count, code, text, _) in enumerate(results):
        _report_damage(count, code, text, strict, where=f"item {index}: ")
    return [result[0] for result in results]


# ---- headers -----------------------------------------------------------------


class Info:
    """What a JPEG header tells, read without decoding any pixels."""

    __slots__ = (
        "width",
        "height",
        "components",
        "color_space",
        "progressive",
        "arithmetic",
        "precision",
        "orientation",
        "icc_profile_size",
    )

    def __init__(self, width, height, components, color_space, progressive, arithmetic,
                 precision, orientation, icc_profile_size):
        self.width = width  #: pixels, before any scaling
        self.height = height
        self.components = components  #: 1 (gray), 3 (YCbCr, RGB) or 4 (CMYK, YCCK)
        self.color_space = color_space  #: "gray", "ycbcr", "rgb", "cmyk", "ycck" or "unknown"
        self.progressive = progressive
        self.arithmetic = arithmetic  #: arithmetic entropy coding rather than Huffman
        self.precision = precision  #: bits per sample (8, or 12 for extended images)
        self.orientation = orientation  #: Exif orientation 1..8, None without one
        self.icc_profile_size = icc_profile_size  #: bytes of the ICC profile, 0 without one

    @property
    def shape(self):
        """(height, width, components) of the datastream."""
        return (self.height, self.width, self.components)

    def __eq__(self, other):
        if not isinstance(other, Info):
            return NotImplemented
        return all(getattr(self, k) == getattr(other, k) for k in self.__slots__)

    def __repr__(self):
        fields = ", ".join(f"{k}={getattr(self, k)!r}" for k in self.__slots__)
        return f"Info({fields})"


def _header(data):
    return _tessera.info(_source(data))


def info(data):
    """Reads the header of a JPEG datastream (bytes, buffer or path) and returns an Info.

    Only the markers before the first scan are read; no pixel is decoded.
    Raises Error for data that is not a JPEG datastream.
    """
    h = _header(data)
    return Info(
        width=h["width"],
        height=h["height"],
        components=h["components"],
        color_space=_COLOR_SPACES.get(h["color_space"], "unknown"),
        progressive=h["progressive"],
        arithmetic=h["arithmetic"],
        precision=h["precision"],
        orientation=h["orientation"] or None,
        icc_profile_size=len(h["icc_profile"]),
    )


def read_icc_profile(data):
    """The ICC color profile of a JPEG datastream (joined from its APP2 chunks), or None."""
    return _header(data)["icc_profile"] or None


def read_exif(data):
    """The first Exif APP1 payload of a JPEG datastream ("Exif\\0\\0" and the TIFF data), or None."""
    return _header(data)["exif"] or None


def exif_orientation(data):
    """The Exif orientation of a JPEG datastream, 1..8, or None when it has none."""
    return _header(data)["orientation"] or None


# ---- encoding ----------------------------------------------------------------


def _byte_string(name, value):
    if value is None:
        return None
    if isinstance(value, str):
        raise TypeError(f"{name} must be bytes or a buffer, not str")
    try:
        return bytes(memoryview(value))
    except TypeError:
        raise TypeError(f"{name} must be bytes or a buffer, not {type(value).__name__}") from None


def _segment(marker, payload, name):
    if len(payload) > _MAX_SEGMENT:
        raise ValueError(f"{name} of {len(payload)} bytes does not fit in one JPEG marker "
                         f"(at most {_MAX_SEGMENT})")
    return bytes((0xFF, marker)) + (len(payload) + 2).to_bytes(2, "big") + payload


def _insert_segments(jpeg, segments):
    """Puts marker segments after the start of image and its JFIF header."""
    if not segments:
        return jpeg
    at = 2
    if jpeg[2:4] == b"\xff\xe0":
        at = 4 + int.from_bytes(jpeg[4:6], "big")
    return b"".join((jpeg[:at], *segments, jpeg[at:]))


def _pixel_array(array):
    a = array if isinstance(array, _np.ndarray) else _np.asarray(array)
    if a.dtype != _np.uint8:
        raise TypeError(f"array must be uint8, not {a.dtype}")
    if a.ndim == 2:
        a = a[:, :, _np.newaxis]
    if a.ndim != 3 or a.shape[2] not in _ENCODE_FORMATS:
        raise ValueError(f"array must have shape (H, W), (H, W, 1), (H, W, 3) or (H, W, 4), "
                         f"not {array.shape}")
    height, width, channels = a.shape
    if not (1 <= height <= _MAX_DIMENSION and 1 <= width <= _MAX_DIMENSION):
        raise ValueError(f"an image of {width} x {height} pixels cannot be encoded "
                         f"(1..{_MAX_DIMENSION} per side)")
    # Rows of packed pixels a positive stride apart go to the library as
    # they are; any other layout is copied once.
    row_stride, pixel_stride, sample_stride = a.strides
    packed = (sample_stride == 1 or channels == 1) and pixel_stride == channels
    if not packed or row_stride < width * channels:
        a = _np.ascontiguousarray(a)
        row_stride = width * channels
    return a, width, height, row_stride, _ENCODE_FORMATS[channels]


def encode(
    array,
    *,
    quality=75,
    subsampling="420",
    progressive=False,
    optimize=False,
    icc_profile=None,
    exif=None,
    comment=None,
):
    """Encodes a uint8 array of shape (H, W), (H, W, 1), (H, W, 3) or (H, W, 4) as JPEG bytes.

    One channel is written as grayscale, three as RGB (stored as YCbCr),
    four as RGBA with the alpha left out. Arrays whose rows are packed
    pixels (any row stride, as of a crop or a row step) are read in place;
    others (a channel step, reversed rows) are copied once. Read-only arrays
    are fine.

    quality: 1..100 with baseline tables.
    subsampling: "444", "422" or "420" (chroma resolution; ignored for gray).
    progressive: the standard progressive scan script.
    optimize: optimal Huffman tables (smaller, a little slower).
    icc_profile: an ICC color profile to embed (split into APP2 chunks).
    exif: Exif data for an APP1 marker, with or without its "Exif\\0\\0" header.
    comment: text (str, stored as UTF-8) or bytes for a COM marker.

    Exif and the comment are placed after the JFIF header. Raises TypeError
    for a non-uint8 array, ValueError for a wrong shape or option.
    """
    a, width, height, stride, fmt = _pixel_array(array)
    quality = _whole("quality", quality, 1, 100)
    sub = str(subsampling)
    if sub not in ("444", "422", "420"):
        raise ValueError(f"subsampling must be '444', '422' or '420', not {subsampling!r}")
    profile = _byte_string("icc_profile", icc_profile)
    segments = []
    if exif is not None:
        payload = _byte_string("exif", exif)
        if not payload.startswith(b"Exif\0\0"):
            payload = b"Exif\0\0" + payload
        segments.append(_segment(0xE1, payload, "exif"))
    if comment is not None:
        text = comment.encode("utf-8") if isinstance(comment, str) else _byte_string("comment", comment)
        segments.append(_segment(0xFE, text, "comment"))
    jpeg = _tessera.encode(a, width, height, stride, fmt, quality, int(sub), bool(progressive),
                           bool(optimize), profile or None)
    return _insert_segments(jpeg, segments)


# ---- lossless transforms -----------------------------------------------------

_ROTATIONS = {0: 0, 90: 5, 180: 6, 270: 7}
_FLIPS = {"horizontal": 1, "h": 1, "vertical": 2, "v": 2}
_TRANSPOSE, _TRANSVERSE = 3, 4
# copy: (marker option, keep the ICC profile, keep the Exif block), as the
# tool's --copy.
_COPIES = {"none": (0, False, False), "comments": (1, False, False), "icc": (1, True, False),
           "exif": (1, True, True), "all": (2, True, False)}


def transform(
    data,
    *,
    rotate=0,
    flip=None,
    transpose=False,
    transverse=False,
    auto_orient=False,
    trim=False,
    grayscale=False,
    copy="exif",
):
    """Transforms a JPEG datastream without decoding it (nothing is lost); returns the new bytes.

    rotate: 0, 90, 180 or 270 degrees clockwise.
    flip: None, "horizontal" or "vertical" (mirror).
    transpose / transverse: mirror across the main / the other diagonal.
    At most one of rotate, flip, transpose and transverse.
    auto_orient: turn the picture upright by its Exif orientation first (then
        the transform given), trimming edge blocks; a copied tag becomes 1.
    trim: drop the partial edge blocks a flip or rotation cannot move
        (otherwise they stay where they were).
    grayscale: keep only the luminance of a YCbCr image.
    copy: "none", "comments", "icc" (comments and the ICC profile), "exif"
        (those and the Exif block, the default) or "all" (every APPn marker
        too); a copied Exif block gets the new picture's size and an
        orientation that shows it as asked.

    The bytes are those of ``tessera transform`` with the same options.
    """
    if isinstance(rotate, bool) or rotate not in _ROTATIONS:
        raise ValueError(f"rotate must be 0, 90, 180 or 270, not {rotate!r}")
    if flip is not None and flip not in _FLIPS:
        raise ValueError(f"flip must be None, 'horizontal' or 'vertical', not {flip!r}")
    if copy not in _COPIES:
        raise ValueError(f"copy must be 'none', 'comments', 'icc', 'exif' or 'all', not {copy!r}")
    chosen = [op for op, on in ((_ROTATIONS[rotate], rotate != 0),
                                (_FLIPS.get(flip, 0), flip is not None),
                                (_TRANSPOSE, bool(transpose)),
                                (_TRANSVERSE, bool(transverse))) if on]
    if len(chosen) > 1:
        raise ValueError("give one of rotate, flip, transpose and transverse")
    copy_option, keep_icc, keep_exif = _COPIES[copy]
    return _tessera.transform(_source(data), chosen[0] if chosen else 0, bool(trim),
                              bool(grayscale), copy_option, keep_icc, keep_exif, bool(auto_orient))
