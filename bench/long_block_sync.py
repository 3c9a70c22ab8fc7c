#!/usr/bin/env python3
"""How soon a decode of one long dynamic block, started at an arbitrary bit inside it, falls into
step with the true decode (lands on one of its symbol boundaries), for a zlib stream whose first
block is dynamic and longer than the bytes examined, as ISA-L's level 0 writes (bench/writers
makes one). The measure behind a guess inside a long block. Pure Python, slow: a few MB at most.

    bench/long_block_sync.py STREAM.zz [BYTES]
"""
import random
import sys
data = open(sys.argv[1], 'rb').read()
N = int(sys.argv[2]) if len(sys.argv) > 2 else 3_000_000  # bytes of stream examined
data = data[:N + 1000]
bits_total = len(data) * 8
def bit(p): return (data[p >> 3] >> (p & 7)) & 1
def bits(p, n):
    v = 0
    for k in range(n): v |= bit(p + k) << k
    return v
def build(lengths):
    # canonical codes -> dict (code reversed as read LSB-first, length) -> symbol
    maxl = max(lengths) if lengths else 0
    bl_count = [0] * (maxl + 1)
    for l in lengths:
        if l: bl_count[l] += 1
    code = 0; next_code = [0] * (maxl + 2)
    for b in range(1, maxl + 1):
        code = (code + bl_count[b - 1]) << 1
        next_code[b] = code
    table = {}
    for s, l in enumerate(lengths):
        if l:
            c = next_code[l]; next_code[l] += 1
            r = int(format(c, '0%db' % l)[::-1], 2)
            table[(r, l)] = s
    return table, maxl
def decode_sym(p, table, maxl):
    v = 0
    for l in range(1, maxl + 1):
        v |= bit(p + l - 1) << (l - 1)
        s = table.get((v, l))
        if s is not None: return s, p + l
    return None, p
LB = [3,4,5,6,7,8,9,10,11,13,15,17,19,23,27,31,35,43,51,59,67,83,99,115,131,163,195,227,258]
LE = [0,0,0,0,0,0,0,0,1,1,1,1,2,2,2,2,3,3,3,3,4,4,4,4,5,5,5,5,0]
DE = [0,0,0,0,1,1,2,2,3,3,4,4,5,5,6,6,7,7,8,8,9,9,10,10,11,11,12,12,13,13]
p = 16  # zlib header
final, btype = bits(p, 1), bits(p + 1, 2); p += 3
assert btype == 2, btype
hlit, hdist, hclen = bits(p, 5) + 257, bits(p + 5, 5) + 1, bits(p + 10, 4) + 4; p += 14
order = [16,17,18,0,8,7,9,6,10,5,11,4,12,3,13,2,14,1,15]
cl = [0] * 19
for k in range(hclen): cl[order[k]] = bits(p, 3); p += 3
clt, clm = build(cl)
lens = []
while len(lens) < hlit + hdist:
    s, p = decode_sym(p, clt, clm)
    if s < 16: lens.append(s)
    elif s == 16: r = 3 + bits(p, 2); p += 2; lens += [lens[-1]] * r
    elif s == 17: r = 3 + bits(p, 3); p += 3; lens += [0] * r
    else: r = 11 + bits(p, 7); p += 7; lens += [0] * r
lit, litm = build(lens[:hlit]); dist, distm = build(lens[hlit:])
def step(p):
    s, q = decode_sym(p, lit, litm)
    if s is None or s > 285: return None
    if s < 256: return q
    if s == 256: return None  # the block's end: not in this one-block stream's body
    q += LE[s - 257]
    d, q = decode_sym(q, dist, distm)
    if d is None or d > 29: return None
    return q + DE[d]
# The true symbol boundaries.
true = set(); q = p; limit = N * 8
while q < limit:
    true.add(q); q = step(q)
    if q is None: sys.exit("the true decode failed")
random.seed(1)
counts = []
fails = 0
for _ in range(2000):
    q = random.randrange(p + 1000, limit - 100000)
    n = 0
    while q not in true:
        q2 = step(q)
        if q2 is None: q += 1; fails += 1  # an invalid code: a real guess would move on
        else: q = q2
        n += 1
    counts.append(n)
counts.sort()
print(f"header ends at bit {p}; {len(true)} true symbols in {N} bytes; 2000 starts at random bits")
for pc in (50, 90, 99, 100):
    print(f"  {pc}th percentile: in step after {counts[min(len(counts)-1, len(counts)*pc//100)]} symbols")
print(f"  invalid codes met on the way: {fails}")
