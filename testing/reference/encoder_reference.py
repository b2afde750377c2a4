#!/usr/bin/env python3
"""A second, independent evaluation of the encoder reference model, in plain Python.

Python floats are doubles. Every operation below is done on single-precision operands in double
and rounded to single precision straight after: a product of two singles is exact in double, and
for a sum, a quotient or a square root a double result rounded to single equals the correctly
rounded single result (53 >= 2 * 24 + 2 bits), so each step rounds exactly as a single-precision
operation would. Rounding goes through array('f'), the hardware's double-to-single conversion.
The exponential and the hyperbolic tangent are the C library's expf and tanhf, called through
ctypes, since the model is defined with the platform's single-precision functions.

Prints the result line of `vqu-cli encoder-reference`. With --check PROGRAM, runs PROGRAM
encoder-reference with logging off and exits 1 unless that line is all it prints.
"""

import ctypes
import ctypes.util
import math
import os
import subprocess
import sys
from array import array

SEQUENCE, HIDDEN, HEADS, FEED_FORWARD = 32, 64, 4, 256

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("expf", "tanhf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def f32v(values):
    """Each value rounded to single precision."""
    return array("f", values).tolist()


def f32(value):
    return array("f", [value])[0]


def bits(value):
    return array("I", array("f", [value]).tobytes())[0]


def from_bits(pattern):
    return array("f", array("I", [pattern]).tobytes())[0]


EPSILON = from_bits(0x3727C5AC)
HALF = from_bits(0x3F000000)
CUBIC = from_bits(0x3D372713)
SQRT_2_OVER_PI = from_bits(0x3F4C422A)
ONE = from_bits(0x3F800000)
assert EPSILON == f32(1e-5) and CUBIC == f32(0.044715) and SQRT_2_OVER_PI == f32(0.7978846)


def weight_matrix(rows, cols, salt):
    divisor = f32(math.sqrt(f32(50.0 * f32(rows))))
    out = []
    for i in range(rows * cols):
        numerator = f32(float((i * 17 + salt * 31) % 2**64 % 101) + -50.0)
        out.append(f32(numerator / divisor))
    return out


def matmul(a, b, rows, inner, cols):
    """sum = a[r][k] * b[k][c] + sum over k ascending, for all c of a row at once."""
    out = []
    for r in range(rows):
        sums = [0.0] * cols
        for k in range(inner):
            x = a[r * inner + k]
            products = f32v([x * y for y in b[k * cols:(k + 1) * cols]])
            sums = f32v([p + s for p, s in zip(products, sums)])
        out.extend(sums)
    return out


def layer_norm(x, rows, cols):
    n = f32(float(cols))
    out = []
    for r in range(rows):
        row = x[r * cols:(r + 1) * cols]
        total = -0.0
        for value in row:
            total = f32(total + value)
        mean = f32(total / n)
        squares = -0.0
        for value in row:
            d = f32(value - mean)
            squares = f32(squares + f32(d * d))
        variance = f32(squares / n)
        scale = f32(1.0 / f32(math.sqrt(f32(variance + EPSILON))))
        out.extend(f32(f32(value - mean) * scale) for value in row)
    return out


def softmax_rows(values, rows, cols):
    for r in range(rows):
        row = values[r * cols:(r + 1) * cols]
        peak = float("-inf")
        for value in row:
            if value > peak:
                peak = value
        total = 0.0
        for c in range(cols):
            row[c] = _libm.expf(f32(row[c] - peak))
            total = f32(row[c] + total)
        values[r * cols:(r + 1) * cols] = [f32(value / total) for value in row]


def gelu(x):
    half = f32(HALF * x)
    cube = f32(x * f32(x * x))
    inner = f32(x + f32(CUBIC * cube))
    t = _libm.tanhf(f32(SQRT_2_OVER_PI * inner))
    return f32(half * f32(ONE + t))


def encoder(x, w):
    s, h, f = SEQUENCE, HIDDEN, FEED_FORWARD
    norm1 = layer_norm(x, s, h)
    q = matmul(norm1, w["wq"], s, h, h)
    k = matmul(norm1, w["wk"], s, h, h)
    v = matmul(norm1, w["wv"], s, h, h)
    context = [0.0] * (s * h)
    head_size = h // HEADS
    root = f32(math.sqrt(f32(float(head_size))))
    for head in range(HEADS):
        base = head * head_size
        scores = [0.0] * (s * s)
        for i in range(s):
            for j in range(s):
                total = 0.0
                for d in range(head_size):
                    total = f32(f32(q[i * h + base + d] * k[j * h + base + d]) + total)
                scores[i * s + j] = f32(total / root)
        softmax_rows(scores, s, s)
        for i in range(s):
            for d in range(head_size):
                total = 0.0
                for j in range(s):
                    total = f32(f32(scores[i * s + j] * v[j * h + base + d]) + total)
                context[i * h + base + d] = total
    projected = matmul(context, w["wo"], s, h, h)
    residual = f32v([a + b for a, b in zip(x, projected)])
    norm2 = layer_norm(residual, s, h)
    up = [gelu(value) for value in matmul(norm2, w["w1"], s, h, f)]
    down = matmul(up, w["w2"], s, f, h)
    return f32v([a + b for a, b in zip(residual, down)])


def fixed9(value):
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    # Python prints the exact binary value correctly rounded, ties to even.
    return "%.9f" % value


def result_line():
    s, h, f = SEQUENCE, HIDDEN, FEED_FORWARD
    weights = {
        "wq": weight_matrix(h, h, 1),
        "wk": weight_matrix(h, h, 2),
        "wv": weight_matrix(h, h, 3),
        "wo": weight_matrix(h, h, 4),
        "w1": weight_matrix(h, f, 5),
        "w2": weight_matrix(f, h, 6),
    }
    x = [f32(f32(float(i * 13 % 257) - 128.0) / 128.0) for i in range(s * h)]
    out = encoder(x, weights)
    checksum, low, high = -0.0, float("inf"), float("-inf")
    for value in out:
        checksum = f32(checksum + value)
        if math.isnan(value):
            continue
        low = value if value < low else low
        high = value if value > high else high
    return "elements=%d checksum=%s min=%s max=%s" % (len(out), fixed9(checksum), fixed9(low), fixed9(high))


def main(argv):
    expected = result_line()
    if len(argv) == 1:
        print(expected)
        return 0
    if len(argv) == 3 and argv[1] == "--check":
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NO_COLOR": "1", "VQU_LOG": "off"}
        run = subprocess.run([argv[2], "encoder-reference"], env=env, capture_output=True, text=True)
        if run.returncode != 0 or run.stdout != expected + "\n":
            print("expected: %s\nactual:   %r (status %d)\n%s" % (expected, run.stdout, run.returncode, run.stderr))
            return 1
        print(expected)
        return 0
    print("usage: encoder_reference.py [--check PROGRAM]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
