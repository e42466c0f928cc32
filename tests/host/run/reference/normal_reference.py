# The first standard normal deviates of sensor noise for a few seeds, the reference data of
# tests/host/run/test_sensor.cpp: std::mt19937_64 written out from its definition (checked
# against the standard's 10000th value), uniforms from the top 53 bits of each draw, and the
# polar method with its logarithm and square root at 50 digits, rounded once to double.
#   python3 tests/host/run/reference/normal_reference.py
import mpmath as mp
mp.mp.dps = 50
MASK = (1 << 64) - 1

class MT19937_64:
    def __init__(self, seed):
        self.mt = [0] * 312
        self.mt[0] = seed & MASK
        for i in range(1, 312):
            self.mt[i] = (6364136223846793005 * (self.mt[i - 1] ^ (self.mt[i - 1] >> 62)) + i) & MASK
        self.index = 312

    def __call__(self):
        if self.index >= 312:
            for i in range(312):
                x = (self.mt[i] & 0xFFFFFFFF80000000) | (self.mt[(i + 1) % 312] & 0x7FFFFFFF)
                xa = x >> 1
                if x & 1:
                    xa ^= 0xB5026F5AA96619E9
                self.mt[i] = self.mt[(i + 156) % 312] ^ xa
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y & MASK

check = MT19937_64(5489)
for _ in range(9999):
    check()
assert check() == 9981545732273789042

def deviates(seed, count):
    engine = MT19937_64(seed)
    out = []
    while len(out) < count:
        # u, v and s as the doubles the sensor forms (each step exact or rounded once, as in
        # IEEE double: 2 x - 1 and u*u + v*v are rounded here the same way).
        u = 2.0 * ((engine() >> 11) * 2.0 ** -53) - 1.0
        v = 2.0 * ((engine() >> 11) * 2.0 ** -53) - 1.0
        s = u * u + v * v
        if s >= 1.0 or s == 0.0:
            continue
        f = mp.sqrt(-2 * mp.log(mp.mpf(s)) / mp.mpf(s))
        out += [float(mp.mpf(u) * f), float(mp.mpf(v) * f)]
    return out[:count]

for seed in (0, 1, 12345, 2**64 - 1):
    print("    {%du, {%s}}," % (seed, ", ".join(repr(x) for x in deviates(seed, 8))))
