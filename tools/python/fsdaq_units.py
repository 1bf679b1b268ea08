"""Units as UDUNITS-2 reads them (Debian's libudunits2-0, through ctypes):
whether a text is a unit, whether two are the same quantity, and the
factor between them. CF readers parse units with this library; asking it,
rather than a grammar of our own, means a calibration file's units are
accepted exactly when the export's readers can use them.

Without the library (not installed) a small grammar stands in: products of
prefixed symbols with integer powers, one '/', and 'UNIT since DATE'; it
refuses some valid forms (parentheses) and compares units as text, so
the archive's tools say once that the library is missing."""

import ctypes
import ctypes.util
import re
import threading
import warnings

_UT_UTF8 = 2
_lock = threading.Lock()
_system = None
_lib = None


def _load():
    """The library and its unit system, or (None, None)."""
    global _system, _lib
    with _lock:
        if _lib is not None or _system == 0:
            return _lib, _system
        name = ctypes.util.find_library("udunits2") or "libudunits2.so.0"
        try:
            lib = ctypes.CDLL(name)
        except OSError:
            _system = 0
            warnings.warn("libudunits2 is not installed (apt install libudunits2-0): units are checked by a "
                          "plain grammar and compared as text", RuntimeWarning, stacklevel=3)
            return None, 0
        lib.ut_set_error_message_handler.restype = ctypes.c_void_p
        lib.ut_set_error_message_handler.argtypes = [ctypes.c_void_p]
        lib.ut_set_error_message_handler(ctypes.cast(lib.ut_ignore, ctypes.c_void_p))
        lib.ut_read_xml.restype = ctypes.c_void_p
        lib.ut_read_xml.argtypes = [ctypes.c_char_p]
        lib.ut_parse.restype = ctypes.c_void_p
        lib.ut_parse.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.ut_free.argtypes = [ctypes.c_void_p]
        lib.ut_are_convertible.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.ut_get_converter.restype = ctypes.c_void_p
        lib.ut_get_converter.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.cv_convert_double.restype = ctypes.c_double
        lib.cv_convert_double.argtypes = [ctypes.c_void_p, ctypes.c_double]
        lib.cv_free.argtypes = [ctypes.c_void_p]
        system = lib.ut_read_xml(None)
        if not system:
            _system = 0
            return None, 0
        _lib, _system = lib, system
        return lib, system


class _Unit:
    def __init__(self, lib, ptr):
        self.lib, self.ptr = lib, ptr

    def __del__(self):
        if self.ptr:
            self.lib.ut_free(self.ptr)


def _parse(text):
    lib, system = _load()
    if lib is None:
        return None
    ptr = lib.ut_parse(system, str(text).strip().encode("utf-8"), _UT_UTF8)
    return _Unit(lib, ptr) if ptr else False


# --- the stand-in grammar ------------------------------------------------------

_PREFIX = "(?:Y|Z|E|P|T|G|M|k|h|da|d|c|m|u|µ|n|p|f|a)?"
_SYMBOL = "(?:m|s|g|W|sr|K|J|N|Pa|Hz|mol|cd|A|V|count|photon|rad|min|h|day)"
_TOKEN = re.compile(rf"^{_PREFIX}{_SYMBOL}(?:\^?-?\d+)?$")
_WHOLE = {"1", "degree_Celsius", "degrees_north", "degrees_east", "percent"}


def _grammar(text):
    text = str(text).strip()
    if " since " in text:
        unit, _, when = text.partition(" since ")
        return unit.strip() in ("microseconds", "milliseconds", "seconds", "days") and bool(
            re.match(r"^\d{4}-\d{2}-\d{2}([ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?)?( ?(Z|UTC|[+-]\d{2}:?\d{2}))?$",
                     when.strip()))
    if text in _WHOLE:
        return True
    parts = text.split("/")
    if len(parts) > 2 or not text:
        return False
    return all(t and all(_TOKEN.match(x) for x in re.split(r"[ .*]+", t.strip())) for t in parts)


# --- what the archive's tools ask ----------------------------------------------


def parses(text):
    """True for a text UDUNITS-2 reads as a unit."""
    if not isinstance(text, str) or not text.strip():
        return False
    unit = _parse(text)
    return _grammar(text) if unit is None else bool(unit)


def factor(source, target):
    """The number a value in `source` units is multiplied by to be in
    `target` units (1.0 for the same unit written otherwise), or None when
    they are not the same kind of quantity (or either is no unit)."""
    a, b = _parse(source), _parse(target)
    if a is None or b is None:  # the grammar: the same text alone is the same unit
        return 1.0 if " ".join(str(source).split()) == " ".join(str(target).split()) else None
    if not a or not b or not a.lib.ut_are_convertible(a.ptr, b.ptr):
        return None
    cv = a.lib.ut_get_converter(a.ptr, b.ptr)
    if not cv:
        return None
    try:
        zero, one = a.lib.cv_convert_double(cv, 0.0), a.lib.cv_convert_double(cv, 1.0)
    finally:
        a.lib.cv_free(cv)
    if zero != 0.0:  # an offset (degrees): no factor makes one of the other
        return None
    return one


def same(a, b):
    """True when two texts name one unit."""
    f = factor(a, b)
    return f is not None and abs(f - 1.0) < 1e-12
