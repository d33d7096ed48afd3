"""JPEG decoding and encoding with numpy arrays, on the Tessera library.

    >>> import tessera
    >>> pixels = tessera.decode("photo.jpg")             # (H, W, 3) uint8
    >>> thumb = tessera.decode(data, scale=4)            # 1/4 of the size
    >>> jpeg = tessera.encode(pixels, quality=90)        # bytes
    >>> tessera.info(jpeg)
    Info(width=2560, height=1600, components=3, color_space='ycbcr', process='baseline', ...)
    >>> scan = tessera.decode("ct-slice.jpg", format="GRAY")  # 12-bit lossless: uint16
    >>> same = tessera.encode(scan, lossless=1, precision=12)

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
_DEPTHS = {None: 0, 8: 8, 16: 16}
# The coding process of each frame marker (SOF0..SOF3, SOF9..SOF11).
_PROCESSES = {0xC0: "baseline", 0xC1: "extended", 0xC2: "progressive", 0xC3: "lossless",
              0xC9: "extended", 0xCA: "progressive", 0xCB: "lossless"}
_PREDICTORS = range(1, 8)
_MAX_EFFORT = 3
_COLOR_SPACES = {0: "unknown", 1: "gray", 2: "rgb", 3: "ycbcr", 4: "cmyk", 5: "ycck"}
_ENCODE_FORMATS = {1: _tessera.GRAY, 3: _tessera.RGB, 4: _tessera.RGBA}
_ENCODE_FORMATS16 = {1: _tessera.GRAY16, 3: _tessera.RGB16}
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


def _depth(depth):
    if isinstance(depth, bool) or depth not in _DEPTHS:
        raise ValueError(f"depth must be None (uint16 above 8 bits), 8 or 16, not {depth!r}")
    return _DEPTHS[depth]


def _decode_args(format, scale, threads, max_pixels, max_memory, auto_orient, depth=None):
    return (
        _format_code(format),
        _depth(depth),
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
    depth=None,
):
    """Decodes a JPEG image into an array of shape (height, width, channels).

    The array is uint8 for 8-bit images and uint16 for images of more than
    8 bits per sample (lossless files of 9 to 16 bits), unless ``depth``
    says otherwise.

    data: the JPEG datastream as bytes, bytearray, memoryview or any other
        contiguous buffer, or a path (str or os.PathLike) to read it from.
    format: "RGB" (3 channels), "RGBA" or "BGRA" (4, alpha 255) or "GRAY" (1).
        Grayscale, RGB-coded and CMYK images are converted to it.
    scale: 1, 2, 4 or 8; the image is decoded at 1/scale of its size
        (rounded up), which is much faster than decoding it whole.
    threads: threads the library may use for this one image (its
        reconstruction runs in bands on them; entropy decoding stays on one);
        0 lets it choose (one per CPU, none for a small image). The result is
        the same for every value. For many images, decode_many or Python
        threads give more.
    max_pixels: images with more pixels (width x height) are refused with
        LimitError before any pixel memory is taken; None lifts the limit.
    max_memory: bytes of working memory the library may take (at most
        2**31 - 1, the library's own bound; None asks for that).
    strict: raise Error for damaged data instead of a DataWarning.
    auto_orient: turn the pixels upright by the Exif orientation tag.
    depth: None (the default) gives uint16 for images above 8 bits and
        uint8 otherwise; 8 always gives uint8 (samples above 8 bits rescaled
        to 0..255, v x 255 / (2**precision - 1) rounded: for viewing and
        thumbnails); 16 always gives uint16 (8-bit images as 0..255).

    uint16 samples run from 0 to 2**precision - 1 (Info.precision), not
    stretched to 65535. They come as "GRAY" or "RGB" only: RGBA and BGRA
    of such an image need depth=8 (ValueError otherwise). A lossless image
    gives its samples exactly as coded: its three components as R, G, B
    without color conversion, always at full size (scale does not apply to
    the lossless process, as in the library's one-call decoder).
    Raises Error (``.code``, ``.message``), LimitError, OSError for a path
    that cannot be read, TypeError or ValueError for wrong arguments.
    """
    args = _decode_args(format, scale, threads, max_pixels, max_memory, auto_orient, depth)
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
    depth=None,
):
    """Decodes a list of JPEG datastreams or paths in parallel; returns their arrays in order.

    threads: native threads of the pool (0: one per core). The options are
    those of decode. If an item fails, the failure of the first one in the
    list is raised (after all have been tried) and no arrays are returned.
    Damaged items give one DataWarning each (naming the item's index), or
    with strict=True the Error of the first one.
    """
    pool = _whole("threads", threads, 0)
    args = _decode_args(format, scale, 0, max_pixels, max_memory, auto_orient, depth)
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
        "process",
        "progressive",
        "arithmetic",
        "precision",
        "predictor",
        "point_transform",
        "orientation",
        "icc_profile_size",
    )

    def __init__(self, width, height, components, color_space, process, progressive, arithmetic,
                 precision, predictor, point_transform, orientation, icc_profile_size):
        self.width = width  #: pixels, before any scaling
        self.height = height
        self.components = components  #: 1 (gray), 3 (YCbCr, RGB) or 4 (CMYK, YCCK)
        self.color_space = color_space  #: "gray", "ycbcr", "rgb", "cmyk", "ycck" or "unknown"
        #: "baseline", "extended" (sequential), "progressive" or "lossless"
        self.process = process
        self.progressive = progressive
        self.arithmetic = arithmetic  #: arithmetic entropy coding rather than Huffman
        self.precision = precision  #: bits per sample: 8 or 12 (DCT), or 2..16 for lossless images
        self.predictor = predictor  #: lossless: the first scan's predictor 1..7; None for DCT
        self.point_transform = point_transform  #: lossless: low bits dropped; 0 for DCT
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


def _process(h):
    if h["frame_marker"] in _PROCESSES:
        return _PROCESSES[h["frame_marker"]]
    return "lossless" if h["predictor"] else "progressive" if h["progressive"] else "extended"


def info(data):
    """Reads the header of a JPEG datastream (bytes, buffer or path) and returns an Info.

    Only the markers before the first scan are read; no pixel is decoded.
    The process with ``arithmetic`` names the coding: a baseline file is
    sequential Huffman with 8-bit tables, "extended" the other sequential
    ones (SOF1, and SOF9 with arithmetic coding). Raises Error for data that
    is not a JPEG datastream.
    """
    h = _header(data)
    return Info(
        width=h["width"],
        height=h["height"],
        components=h["components"],
        color_space=_COLOR_SPACES.get(h["color_space"], "unknown"),
        process=_process(h),
        progressive=h["progressive"],
        arithmetic=h["arithmetic"],
        precision=h["precision"],
        predictor=h["predictor"] or None,
        point_transform=h["point_transform"],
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
    if a.dtype.kind == "u" and a.dtype.itemsize == 2 and not a.dtype.isnative:
        a = a.astype(_np.uint16)  # the library reads native byte order
    if a.dtype != _np.uint8 and a.dtype != _np.uint16:
        raise TypeError(f"array must be uint8 (or uint16 with lossless=), not {a.dtype}")
    if a.ndim == 2:
        a = a[:, :, _np.newaxis]
    formats = _ENCODE_FORMATS if a.dtype == _np.uint8 else _ENCODE_FORMATS16
    if a.ndim != 3 or a.shape[2] not in formats:
        shapes = "(H, W), (H, W, 1), (H, W, 3) or (H, W, 4)" if a.dtype == _np.uint8 else \
            "(H, W), (H, W, 1) or (H, W, 3) for uint16"
        raise ValueError(f"array must have shape {shapes}, not {_np.shape(array)}")
    height, width, channels = a.shape
    if not (1 <= height <= _MAX_DIMENSION and 1 <= width <= _MAX_DIMENSION):
        raise ValueError(f"an image of {width} x {height} pixels cannot be encoded "
                         f"(1..{_MAX_DIMENSION} per side)")
    # Rows of packed pixels a positive stride apart go to the library as
    # they are; any other layout is copied once.
    item = a.itemsize
    row_stride, pixel_stride, sample_stride = a.strides
    packed = (sample_stride == item or channels == 1) and pixel_stride == channels * item
    if not packed or row_stride < width * channels * item:
        a = _np.ascontiguousarray(a)
        row_stride = width * channels * item
    return a, width, height, row_stride, formats[channels]


def _lossless_args(a, lossless, point_transform, precision):
    """(predictor, point transform, precision) for the library; (0, 0, 0) for DCT."""
    wide = a.dtype == _np.uint16
    if lossless is None:
        if wide and precision == 12 and point_transform == 0:
            # The 12-bit DCT process: samples 0..4095.
            highest = int(a.max()) if a.size else 0
            if highest >= 1 << 12:
                raise ValueError(f"samples must fit precision=12 (0..4095), "
                                 f"but the array holds {highest}")
            return 0, 0, 12
        if wide:
            # The dtype does not fit the 8-bit lossy process.
            raise TypeError("a uint16 array is encoded lossless (lossless=PREDICTOR, 1..7) or "
                            "as 12-bit DCT (precision=12), or give a uint8 array")
        if point_transform != 0 or precision is not None:
            raise ValueError("point_transform and precision apply to lossless=PREDICTOR only "
                             "(or precision=12 to a uint16 array)")
        return 0, 0, 0
    if isinstance(lossless, bool) or lossless not in _PREDICTORS:
        raise ValueError(f"lossless must be None or a predictor 1..7, not {lossless!r}")
    top = 16 if wide else 8
    precision = top if precision is None else _whole("precision", precision, 2, top)
    point_transform = _whole("point_transform", point_transform, 0, precision - 1)
    if precision < 8 * a.itemsize:
        # Named here with the array's own terms rather than the library's
        # first sample that does not fit.
        highest = int(a.max())
        if highest >= 1 << precision:
            raise ValueError(f"samples must fit precision={precision} (0..{(1 << precision) - 1}), "
                             f"but the array holds {highest}")
    return lossless, point_transform, precision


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
    effort=0,
    tune="ssim",
    lossless=None,
    point_transform=0,
    precision=None,
    arithmetic=False,
):
    """Encodes an array of shape (H, W), (H, W, 1), (H, W, 3) or (H, W, 4) as JPEG bytes.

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
    effort: 0..3; 0 is the standard encoder, higher levels spend more time
        on smaller files at the same quality (SSIM): 1 a luminance table
        tuned for perceived quality, 2 also each block's values chosen by
        their cost in bits, 3 also a progressive scan script chosen for size
        (optimized tables at every level). Decodable everywhere; 1 costs
        little time, 2 takes about five times level 0's, 3 three times 2's.
    tune: what the effort aims at, "ssim" (errors as the eye sees them, the
        default) or "psnr" (mean squared error).

    Lossless (a uint8 array, or uint16 for samples above 8 bits):
    lossless: a predictor 1..7 codes the samples without loss (1 left,
        2 above, 3 above-left, 4 left + above - above-left, 5 and 6 that
        with half of a difference, 7 the mean of left and above); None (the
        default) is the lossy DCT process. Three channels are coded as R, G,
        B without color conversion and at full resolution, so quality,
        subsampling and optimize do not apply; progressive and effort
        cannot be combined with it (ValueError).
    precision: bits per sample, 2..16 for uint16 (default 16) or 2..8 for
        uint8 (default 8); every sample must fit (ValueError otherwise).
        precision=12 without lossless writes a 12-bit DCT file from a
        uint16 array (samples 0..4095; quality, subsampling and progressive
        apply).
    point_transform: 0..precision-1 low bits dropped before coding (the
        decoded samples have them cleared); 0 keeps every bit.

    arithmetic: adaptive arithmetic coding instead of Huffman coding
        (SOF9, SOF10 with progressive, SOF11 with lossless): a few percent
        smaller, no tables; older decoders may not read it. effort and
        optimize, which work on Huffman tables, do not apply to it.

    Exif and the comment are placed after the JFIF header. Raises TypeError
    for an array that is neither uint8 nor uint16 (or uint16 without
    lossless), ValueError for a wrong shape or option.
    """
    a, width, height, stride, fmt = _pixel_array(array)
    predictor, point_transform, precision = _lossless_args(a, lossless, point_transform, precision)
    effort = _whole("effort", effort, 0, _MAX_EFFORT)
    if precision == 12 and not predictor and effort:
        raise ValueError("effort does not apply to 12-bit files")
    if tune not in ("ssim", "psnr"):
        raise ValueError(f"tune must be 'ssim' or 'psnr', not {tune!r}")
    if predictor and (progressive or effort):
        raise ValueError("lossless files are sequential: progressive and effort do not apply")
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
                           bool(optimize), profile or None, effort, 0 if tune == "ssim" else 1,
                           predictor, point_transform, precision, bool(arithmetic))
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
