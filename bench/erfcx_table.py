# The table kErfcx of src/toolkit/normal_tail_lanes.h: erfcx(y) = e^(y^2) erfc(y) on 16
# equal intervals of u = 4 / (4 + y), u in [1/8, 1] (y from 28 down to 0), each the
# polynomial in w in [-1, 1] (the position in its interval) that interpolates erfcx at the
# 11 Chebyshev nodes, solved at 40 digits (mpmath) and rounded to doubles. Prints the
# rows, and to stderr the largest relative error of the rounded polynomials in exact
# arithmetic on 201 points an interval (1.01e-16). python3 bench/erfcx_table.py, with
# Debian's python3-mpmath (apt-get install python3-mpmath); make never runs it.
import sys

import mpmath as mp

mp.mp.dps = 40
INTERVALS, TERMS, FIRST_U = 16, 11, mp.mpf("0.125")


def erfcx_of_u(u):
    y = 4 / u - 4
    return mp.erfc(y) * mp.exp(y * y)


width = (1 - FIRST_U) / INTERVALS
worst = mp.mpf(0)
for k in range(INTERVALS):
    mid = FIRST_U + (k + mp.mpf(1) / 2) * width
    half = width / 2
    nodes = [mp.cos(mp.pi * (j + mp.mpf(1) / 2) / TERMS) for j in range(TERMS)]
    system = mp.matrix([[w ** i for i in range(TERMS)] for w in nodes])
    values = mp.matrix([erfcx_of_u(mid + half * w) for w in nodes])
    coefficients = [float(c) for c in mp.lu_solve(system, values)]
    for j in range(201):
        w = mp.mpf(-1) + mp.mpf(j) / 100
        approx = mp.mpf(0)
        for c in reversed(coefficients):
            approx = approx * w + mp.mpf(c)
        worst = max(worst, abs(approx / erfcx_of_u(mid + half * w) - 1))
    print("    {" + ", ".join("%.17g" % c for c in coefficients) + "},")
print("largest relative error", mp.nstr(worst, 3), file=sys.stderr)
