"""The one-call C API of libtessera.so called through ctypes: the reference the
package must equal (the tests), and the same calls timed beside it (the benchmark)."""

import ctypes

import numpy as np

# Format: (the one-call format code, bytes per pixel).
FORMAT_BYTES = {"GRAY": (1, 1), "RGB": (3, 3), "RGBA": (4, 4), "BGRA": (5, 4)}
# The 16-bit formats: (code, samples per pixel), native byte order.
FORMAT_SAMPLES16 = {"GRAY16": (6, 1), "RGB16": (7, 3)}


class _DecodeOptions(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_size_t), ("format", ctypes.c_int),
                ("scale_denominator", ctypes.c_int), ("max_memory", ctypes.c_size_t),
                ("max_pixels", ctypes.c_uint64), ("threads", ctypes.c_int),
                ("report", ctypes.c_void_p)]

    def __init__(self, format, scale):
        super().__init__(ctypes.sizeof(_DecodeOptions), format, scale, 0, 0, 1, None)


class _EncodeOptions(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_size_t), ("quality", ctypes.c_int),
                ("subsampling", ctypes.c_int), ("progressive", ctypes.c_int),
                ("optimize", ctypes.c_int), ("threads", ctypes.c_int),
                ("icc_profile", ctypes.c_void_p), ("icc_profile_size", ctypes.c_size_t),
                ("lossless", ctypes.c_int), ("point_transform", ctypes.c_int),
                ("precision", ctypes.c_int),
                ("effort", ctypes.c_int), ("arithmetic", ctypes.c_int), ("tune", ctypes.c_int)]

    def __init__(self, quality, subsampling, progressive, optimize, lossless=0,
                 point_transform=0, precision=0, effort=0, arithmetic=0, tune=0):
        super().__init__(ctypes.sizeof(_EncodeOptions), quality, subsampling, progressive,
                         optimize, 1, None, 0, lossless, point_transform, precision, effort,
                         arithmetic, tune)


class DecodeReport(ctypes.Structure):
    _fields_ = [("image_width", ctypes.c_uint32), ("image_height", ctypes.c_uint32),
                ("components", ctypes.c_int), ("color_space", ctypes.c_int),
                ("progressive", ctypes.c_int),
                ("warnings", ctypes.c_int), ("first_warning", ctypes.c_int),
                ("first_warning_text", ctypes.c_char * 200),
                ("icc_profile", ctypes.c_void_p), ("icc_profile_size", ctypes.c_size_t),
                ("precision", ctypes.c_int),
                ("lossless", ctypes.c_int), ("point_transform", ctypes.c_int),
                ("arithmetic", ctypes.c_int)]


class CLibrary:
    """tessera_decode and tessera_encode, called directly."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        self.lib.tessera_free.argtypes = [ctypes.c_void_p]

    def decode(self, data, format="RGB", scale=1):
        """The array (uint16 for GRAY16 and RGB16), or (code, message) when the call fails."""
        if format in FORMAT_SAMPLES16:
            code, samples = FORMAT_SAMPLES16[format]
            bpp = 2 * samples
        else:
            code, bpp = FORMAT_BYTES[format]
        pixels = ctypes.POINTER(ctypes.c_uint8)()
        w, h = ctypes.c_uint32(), ctypes.c_uint32()
        message = ctypes.create_string_buffer(200)
        options = _DecodeOptions(code, scale)
        rc = self.lib.tessera_decode(data, ctypes.c_size_t(len(data)), ctypes.byref(options),
                                     ctypes.byref(pixels), ctypes.byref(w), ctypes.byref(h),
                                     message, ctypes.c_size_t(200))
        if rc != 0:
            return rc, message.value.decode()
        raw = ctypes.string_at(pixels, w.value * h.value * bpp)
        self.lib.tessera_free(pixels)
        if format in FORMAT_SAMPLES16:
            return np.frombuffer(raw, np.uint16).reshape(h.value, w.value, bpp // 2)
        return np.frombuffer(raw, np.uint8).reshape(h.value, w.value, bpp)

    def info(self, data):
        """tessera_info_ex's report, or (code, message) when the call fails."""
        report = DecodeReport()
        message = ctypes.create_string_buffer(200)
        rc = self.lib.tessera_info_ex(data, ctypes.c_size_t(len(data)), ctypes.byref(report),
                                      message, ctypes.c_size_t(200))
        if rc != 0:
            return rc, message.value.decode()
        return report

    def decode_only(self, data):
        """Decodes to RGB and frees the pixels: the C call alone, for timing."""
        pixels = ctypes.POINTER(ctypes.c_uint8)()
        w, h = ctypes.c_uint32(), ctypes.c_uint32()
        options = _DecodeOptions(3, 1)
        rc = self.lib.tessera_decode(data, ctypes.c_size_t(len(data)), ctypes.byref(options),
                                     ctypes.byref(pixels), ctypes.byref(w), ctypes.byref(h), None,
                                     ctypes.c_size_t(0))
        assert rc == 0
        self.lib.tessera_free(pixels)

    def encode(self, array, quality=75, subsampling=420, progressive=False, optimize=False,
               lossless=0, point_transform=0, precision=0, effort=0, arithmetic=False, tune=0):
        """The JPEG bytes; uint16 arrays go in as GRAY16 or RGB16."""
        a = np.ascontiguousarray(array)
        if a.ndim == 2:
            a = a[:, :, None]
        format = a.shape[2]
        if a.dtype == np.uint16:
            format = FORMAT_SAMPLES16["GRAY16" if a.shape[2] == 1 else "RGB16"][0]
        jpeg = ctypes.POINTER(ctypes.c_uint8)()
        size = ctypes.c_size_t()
        message = ctypes.create_string_buffer(200)
        options = _EncodeOptions(quality, subsampling, int(progressive), int(optimize), lossless,
                                 point_transform, precision, effort, int(arithmetic), tune)
        rc = self.lib.tessera_encode(a.ctypes.data_as(ctypes.c_void_p), ctypes.c_uint32(a.shape[1]),
                                     ctypes.c_uint32(a.shape[0]), ctypes.c_size_t(0), format,
                                     ctypes.byref(options), ctypes.byref(jpeg), ctypes.byref(size),
                                     message, ctypes.c_size_t(200))
        assert rc == 0, message.value
        out = ctypes.string_at(jpeg, size.value)
        self.lib.tessera_free(jpeg)
        return out
