# High-precision step constants of the rlc and dcmotor plants, the reference data of
# tests/host/run/test_state_space.cpp: exp of the augmented matrix [[M dt, B dt], [0, 0]]
# (mpmath.expm) from the parameters as doubles, at 100 digits and more for a large norm.
#   python3 tests/host/run/reference/step_reference.py
import mpmath as mp
mp.mp.dps = 60

def expm_aug(M, B):
    n = 2 + len(B[0])
    A = mp.zeros(n, n)
    for i in range(2):
        for j in range(2):
            A[i, j] = M[i][j]
        for k in range(len(B[0])):
            A[i, 2 + k] = B[i][k]
    # Scaling and squaring loses about log10 of the norm in digits, and an entry far below 1
    # (e^-500 from a damped plant over a long step) as many digits as it has leading zeros:
    # the precision grows until two results agree to 100 digits in every entry.
    norm = max(sum(abs(A[i, j]) for j in range(n)) for i in range(n))
    dps = 100 + 2 * int(mp.log10(norm + 1))
    def entries(digits):
        with mp.workdps(digits):
            E = mp.expm(A, method='taylor')
        return [E[0,0], E[0,1], E[1,0], E[1,1]] + [E[i, 2 + k] for k in range(len(B[0])) for i in range(2)]
    now = entries(dps)
    while True:
        dps *= 2
        more = entries(dps)
        if all(x == y or abs(x - y) <= mp.mpf(10) ** -100 * abs(y) for x, y in zip(now, more)):
            return more
        now = more

def rlc(r, l, c, r_load, dt):
    r, l, c, dt = map(mp.mpf, (r, l, c, dt))
    g = 0 if r_load == float('inf') else 1 / mp.mpf(r_load)
    M = [[-r / l * dt, -dt / l], [dt / c, -g / c * dt]]
    B = [[dt / l], [0]]
    return expm_aug(M, B)

def motor(r, l, ke, j, b, dt):
    r, l, ke, j, b, dt = map(mp.mpf, (r, l, ke, j, b, dt))
    M = [[-r / l * dt, -ke / l * dt], [ke / j * dt, -b / j * dt]]
    B = [[dt / l, 0], [0, -dt / j]]
    return expm_aug(M, B)

def fmt(x):
    # Below half the least subnormal a double is 0: the entry as the test's double holds it.
    if abs(x) < mp.mpf(2) ** -1075:
        return '0.0'
    return mp.nstr(x, 17, min_fixed=0, max_fixed=0)

RLC = [
    ("ordinary", 1, 1e-3, 100e-6, 10, 1e-6),
    ("coarse_step", 1, 1e-3, 100e-6, 10, 6.24e-4),
    ("stiff_small_l", 1, 1e-15, 1e-3, 10, 1e-3),
    ("l_1e_300", 1, 1e-300, 100e-6, 10, 6.24e-4),
    ("stiff_in_taylor_range", 1, 1e-6, 1e-3, 10, 1e-4),
    ("fast_ringing_lossless", 0, 1e-9, 1e-9, float('inf'), 1e-6),
    ("critically_damped_large", 1, 2.5e-6, 1e-5, float('inf'), 1e-3),
    ("units_far_apart", 0, 1e3, 1e-15, float('inf'), 1e-6),
    ("heavy_damping", 1000, 1e-3, 1e-6, 10, 1e-5),
    ("stiff_small_c", 1, 1e-3, 1e-12, 10, 1e-5),
    # Damped, eigenvalues near each other and e^(l dt) below the least double: e^-585, e^-1464.
    ("damped_long_step", 3865, 2.64e-7, 2.3e-9, 0.0115, 4e-8),
    ("damped_longer_step", 3865, 2.64e-7, 2.3e-9, 0.0115, 1e-7),
]
MOTOR = [
    ("ordinary", 1, 1e-3, 0.05, 1e-5, 1e-5, 1e-5),
    ("r_zero", 0, 1e-3, 0.05, 1e-5, 1e-5, 1e-5),
    ("b_zero", 1, 1e-3, 0.05, 1e-5, 0, 1e-5),
    ("lossless", 0, 1e-3, 0.05, 1e-5, 0, 1e-5),
    ("no_back_emf", 1, 1e-3, 0, 1e-5, 1e-5, 1e-5),
    ("stiff_small_l", 1, 1e-9, 0.05, 1e-5, 1e-5, 1e-4),
    ("long_step", 1, 1e-3, 0.05, 1e-5, 1e-5, 1e-2),
    ("tiny_inertia", 1, 1e-3, 0.05, 1e-12, 1e-12, 1e-4),
    # Damped, eigenvalues near each other, a step of 0.5 s: e^(l dt) = e^-500 and e^-1500.
    ("damped_long_step", 1, 1e-3, 1e-3, 1e-5, 3e-2, 0.5),
]
print("// rlc: name, R, L, C, r_load, dt; a11 a12 a21 a22 b1 b2")
for name, *p in RLC:
    v = rlc(*p)
    print('    {"%s", {%s}, {%s}},' % (name, ", ".join(repr(x) if x != float('inf') else "INF" for x in p), ", ".join(fmt(x) for x in v)))
print("// dcmotor: name, R, L, ke, J, b, dt; a11 a12 a21 a22 bv1 bv2 bt1 bt2")
for name, *p in MOTOR:
    v = motor(*p)
    print('    {"%s", {%s}, {%s}},' % (name, ", ".join(repr(x) for x in p), ", ".join(fmt(x) for x in v)))
