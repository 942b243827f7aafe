#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Reference gray-level tables of the imaging check program.

Rerun from the repository root with:

    python3 imaging/octave_simulation/generate_tables.py

The tables are written next to this script.  Each line holds one input value
("%.9g", which reads back as the same single-precision float) and the gray
level (0..255) that the quantification gives for it.

The quantification is modelled here on its own, with the standard library
only: every + - * / is rounded to single precision (one operation computed in
double and rounded to float gives the correctly rounded float result), the
single-precision exponential and logarithm are the expf and logf of the
system's math library, and float -> int conversions truncate toward zero.

Inputs are chosen on and beside every place where the output level changes
(the float just below the change and the first float at or above it, found
by bisection over float32 values), plus a regular spread over the bounds to
fill the table, sorted ascending.
"""

import ctypes
import math
import os
import struct

_libm = ctypes.CDLL("libm.so.6")
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]

LINEAR, LOGARITHMIC, EXPONENTIAL, SIGMOID = range(4)


def f32(x):
    """Rounds a Python float to the nearest single-precision value."""
    return struct.unpack("f", struct.pack("f", x))[0]


def add(a, b):
    return f32(a + b)


def sub(a, b):
    return f32(a - b)


def mul(a, b):
    return f32(a * b)


def div(a, b):
    return f32(a / b)


def expf(x):
    return float(_libm.expf(x))


def logf(x):
    return float(_libm.logf(x))


def trunc_int(x):
    """float -> int conversion: truncation toward zero."""
    return int(x)


ALPHA = f32(3.0)
SIGMOID_SPAN = f32(11.08252)
SIGMOID_CENTRE = f32(5.54126)
assert SIGMOID_SPAN == 11.08251953125
assert SIGMOID_CENTRE == 5.541259765625


class Curve:
    """The quantification of one table: curve, bits, bounds and factors."""

    def __init__(self, kind, bits, lower, upper):
        assert 1 <= bits <= 8
        lower = f32(lower)
        upper = f32(upper)
        assert lower < upper
        self.kind = kind
        self.lower = lower
        self.upper = upper
        # L = 2^bits - 1 by doubling from 1.
        levels = 1.0
        for _ in range(bits):
            levels = mul(levels, 2.0)
        levels = sub(levels, 1.0)
        self.levels = levels
        self.scale_to_255 = div(255.0, levels)
        span = sub(upper, lower)
        self.curve_offset = 0.0
        self.input_factor = 0.0
        if kind == LINEAR:
            self.level_factor = div(levels, span)
        elif kind == LOGARITHMIC:
            self.level_factor = div(levels, ALPHA)
            self.input_factor = div(sub(expf(ALPHA), 1.0), span)
            self.curve_offset = 0.0
        elif kind == EXPONENTIAL:
            self.level_factor = div(levels, sub(expf(ALPHA), 1.0))
            self.input_factor = div(ALPHA, span)
            self.curve_offset = 1.0
        elif kind == SIGMOID:
            self.level_factor = levels
            self.input_factor = div(SIGMOID_SPAN, span)
        else:
            raise ValueError(kind)

    def __call__(self, v):
        """Gray level 0..255 of the single-precision input v."""
        if self.lower >= v:
            return 0
        if v >= self.upper:
            return 255
        x = sub(v, self.lower)
        if self.kind == LINEAR:
            c = mul(x, self.level_factor)
        elif self.kind == LOGARITHMIC:
            c = mul(sub(logf(add(mul(x, self.input_factor), 1.0)), self.curve_offset),
                    self.level_factor)
        elif self.kind == EXPONENTIAL:
            c = mul(sub(expf(mul(x, self.input_factor)), self.curve_offset),
                    self.level_factor)
        else:
            t = sub(mul(x, self.input_factor), SIGMOID_CENTRE)
            c = mul(div(1.0, add(expf(-t), 1.0)), self.level_factor)
        level = trunc_int(c)
        return trunc_int(mul(float(level), self.scale_to_255))


# Ordered integer keys of float32 values: adjacent floats have adjacent keys.
def float_key(v):
    bits = struct.unpack("<I", struct.pack("<f", v))[0]
    if bits & 0x80000000:
        return -(bits & 0x7FFFFFFF)
    return bits


def key_float(k):
    if k < 0:
        bits = (-k) | 0x80000000
    else:
        bits = k
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def change_points(curve, lo, hi):
    """Every pair (float just below, first float at or above) where the
    output changes between the floats lo and hi, by bisection over float32
    values; the output is monotone, so equal ends mean no change between."""
    points = []
    stack = [(float_key(lo), curve(lo), float_key(hi), curve(hi))]
    while stack:
        ka, ga, kb, gb = stack.pop()
        if ga == gb:
            continue
        if kb - ka == 1:
            assert ga < gb, "output not monotone"
            points.append((key_float(ka), key_float(kb)))
            continue
        km = (ka + kb) // 2
        gm = curve(key_float(km))
        stack.append((ka, ga, km, gm))
        stack.append((km, gm, kb, gb))
    points.sort()
    return points


def spread(lo, hi, count, taken):
    """count floats spread regularly over (lo, hi), none of them in taken."""
    chosen = []
    n = count + 1
    while len(chosen) < count:
        chosen = []
        for m in range(1, n):
            v = f32(lo + (hi - lo) * m / n)
            if lo < v < hi and v not in taken and v not in chosen:
                chosen.append(v)
        n += max(1, count - len(chosen))
    # Keep an even spread when the candidates outnumber the need.
    step = len(chosen) / count
    return [chosen[int(i * step)] for i in range(count)]


def make_table(curve, size, first=None, last=None, outside=()):
    """size inputs: the bounds, both sides of every output change, the given
    out-of-bound values and a regular spread; first/last, when given, must
    be the first/last input."""
    inputs = {curve.lower, curve.upper}
    for below, above in change_points(curve, curve.lower, curve.upper):
        inputs.add(below)
        inputs.add(above)
    inputs.update(f32(v) for v in outside)
    if first is not None:
        inputs.add(f32(first))
    if last is not None:
        inputs.add(f32(last))
    missing = size - len(inputs)
    assert missing >= 0, "too many change points for the table"
    inputs.update(spread(curve.lower, curve.upper, missing, inputs))
    table = sorted(inputs)
    assert len(table) == size
    if first is not None:
        assert table[0] == f32(first)
    if last is not None:
        assert table[-1] == f32(last)
    return [(v, curve(v)) for v in table]


def write_table(path, table):
    previous = -1
    with open(path, "w") as out:
        for v, level in table:
            text = "%.9g" % v
            assert f32(float(text)) == v, text
            assert 0 <= level <= 255
            assert level >= previous, "levels must not decrease along the inputs"
            previous = level
            out.write("%s %d\n" % (text, level))


def self_check():
    # Factors and a few levels that are known by hand.
    c = Curve(LINEAR, 8, 0.0, 255.0)
    assert c.level_factor == 1.0 and c.scale_to_255 == 1.0
    assert [c(v) for v in (-1.0, 0.0, 0.5, 1.0, 254.0, 254.99998, 255.0, 300.0)] == \
        [0, 0, 0, 1, 254, 254, 255, 255]
    c = Curve(LINEAR, 2, 0.0, 1.0)
    assert [c(v) for v in (0.2, 0.5, 0.8, 1.0)] == [0, 85, 170, 255]
    c = Curve(LINEAR, 1, 0.0, 1.0)
    assert [c(0.5), c(1.0)] == [0, 255]
    c = Curve(SIGMOID, 8, 0.0, 2047.0)
    assert c(key_float(1)) == 0
    assert Curve(LINEAR, 3, 0.0, 7.0).scale_to_255 == f32(255.0 / 7.0)
    # The model's exponential and logarithm agree with Python's to float.
    def float_ulp(v):
        v = abs(f32(v))
        return key_float(float_key(v) + 1) - v

    for v in (0.5, 2.0, 3.0, 10.0):
        assert abs(expf(v) - math.exp(v)) <= float_ulp(math.exp(v))
        assert abs(logf(v) - math.log(v)) <= float_ulp(math.log(v))


def main():
    self_check()
    here = os.path.dirname(os.path.abspath(__file__))

    # 256 pairs, bounds = first and last input.
    small = [
        ("lin_lut_2l.txt", LINEAR, 1, -12.5, 243.75),
        ("exp_lut_4l.txt", EXPONENTIAL, 2, 0.26, 103.56),
        ("log_lut_8l.txt", LOGARITHMIC, 3, 5.0, 2047.0),
        ("sig_lut_16l.txt", SIGMOID, 4, -100.0, 100.0),
    ]
    for name, kind, bits, lower, upper in small:
        curve = Curve(kind, bits, lower, upper)
        table = make_table(curve, 256, first=lower, last=upper)
        write_table(os.path.join(here, name), table)

    # 2048 pairs at 8 bits.  The logarithmic table is read with bounds 0 and
    # 2047 set beforehand, so it may reach past both; the exponential and
    # sigmoid tables take their upper bound from their last input.
    curve = Curve(LOGARITHMIC, 8, 0.0, 2047.0)
    table = make_table(curve, 2048, outside=(-3.5, -0.001, 2047.5, 2500.0, 1.0e6))
    write_table(os.path.join(here, "log_lut.txt"), table)

    curve = Curve(EXPONENTIAL, 8, 0.0, 2047.0)
    table = make_table(curve, 2048, last=2047.0, outside=(-3.5, -0.001))
    write_table(os.path.join(here, "exp_lut.txt"), table)

    curve = Curve(SIGMOID, 8, 0.0, 1500.0)
    table = make_table(curve, 2048, last=1500.0, outside=(-3.5, -0.001))
    write_table(os.path.join(here, "sig_lut.txt"), table)


if __name__ == "__main__":
    main()
