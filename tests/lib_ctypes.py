"""The shared library zelmoran3 called the way a Python host calls it: ctypes, plain C arrays,
every argument by reference (zelmoranr), and the records of the C API (zm_fit, zm_predict). The
library path comes from the first argument or ZELMORAN_LIB.

    python3 lib_ctypes.py /path/to/zelmoran3.so
"""

import ctypes
import math
import os
import random
import sys
import unittest

LIBPATH = os.environ.get("ZELMORAN_LIB", "")

c_int_p = ctypes.POINTER(ctypes.c_int)
c_double_p = ctypes.POINTER(ctypes.c_double)

# Argument kinds of zelmoranr in order: 19 inputs, then the 25 results.
INPUTS = ["ids:i", "y:d", "x0:d", "u0:d", "w0:d", "n:i", "nclust:i", "p:i", "r:i", "s:i",
          "pnint:i", "rnint:i", "snint:i", "conv:d", "nq:i", "aquad:i", "maxit:i", "ncent:i",
          "ncov:i"]
OUTPUTS = ["dev1", "beta1", "alpha1", "tau1", "se1", "thet1", "pvar1", "zerr1",
           "dev2", "beta2", "alpha2", "tau2", "se2", "thet2", "pvar2", "zerr2",
           "dev3", "beta3", "alpha3", "tau3", "se3", "spar3", "thet3", "pvar3", "zerr3"]
GUARD = 2  # NaN elements kept behind every result array to catch writes past its end


def load():
    lib = ctypes.CDLL(LIBPATH)
    f = lib.zelmoranr
    f.restype = None
    f.argtypes = [c_int_p if a.endswith(":i") else c_double_p for a in INPUTS] + [c_double_p] * 25
    return lib


def simulate(nsub=50, nper=6, seed=7):
    """Subjects with a random intercept (variance e^0.3) and WS log-variance -0.2 + 0.5 w."""
    rng = random.Random(seed)
    ids, y, x, w = [], [], [], []
    for i in range(nsub):
        b = rng.gauss(0, math.exp(0.15))
        for _ in range(nper):
            xi, wi = rng.gauss(0, 1), rng.gauss(0, 1)
            ids.append(1000 + i)
            x.append(xi)
            w.append(wi)
            y.append(2.0 + 0.8 * xi + b + rng.gauss(0, math.exp(0.5 * (-0.2 + 0.5 * wi))))
    return ids, y, x, w


def lengths(P, R, S, ns, nc, n):
    return [1, P, R, 1, P + R + 1, nc, nc, n,
            1, P, R, S, P + R + S, nc, nc, n,
            1, P, R, S, P + R + S + ns, ns, 2 * nc, 3 * nc, n]


def fit(lib, ids, y, x, w, nclust=None, nq=11, aquad=1, ncov=0):
    """One call with x (mean model) and w (WS model) as single covariates, intercepts added by
    the library and the BS variance model the intercept alone. Returns (p, r, s), the results
    cut to their lengths, and the guard elements."""
    n = len(y)
    nc = nclust if nclust is not None else sum(1 for i in range(n) if i == 0 or ids[i] != ids[i - 1])
    ints = lambda v: (ctypes.c_int * len(v))(*v)
    dbls = lambda v: (ctypes.c_double * max(len(v), 1))(*v)
    p, r, s = ctypes.c_int(1), ctypes.c_int(0), ctypes.c_int(1)
    lens = lengths(2, 1, 2, ncov + 1, nc, n)
    outs = [(ctypes.c_double * (k + GUARD))(*([math.nan] * (k + GUARD))) for k in lens]
    args = [ints(ids), dbls(y), dbls(x), dbls([]), dbls(w), ctypes.byref(ctypes.c_int(n)),
            ctypes.byref(ctypes.c_int(nc)), ctypes.byref(p), ctypes.byref(r), ctypes.byref(s),
            ctypes.byref(ctypes.c_int(0)), ctypes.byref(ctypes.c_int(0)),
            ctypes.byref(ctypes.c_int(0)), ctypes.byref(ctypes.c_double(1e-5)),
            ctypes.byref(ctypes.c_int(nq)), ctypes.byref(ctypes.c_int(aquad)),
            ctypes.byref(ctypes.c_int(200)), ctypes.byref(ctypes.c_int(0)),
            ctypes.byref(ctypes.c_int(ncov))]
    lib.zelmoranr(*args, *[ctypes.cast(o, c_double_p) for o in outs])
    res = {name: list(o[:k]) for name, o, k in zip(OUTPUTS, outs, lens)}
    tails = {name: list(o[k:]) for name, o, k in zip(OUTPUTS, outs, lens)}
    return (p.value, r.value, s.value), res, tails


# The records of lib/zelmoran.h (3.0) as ctypes structures, field for field.
class ZmSettings(ctypes.Structure):
    _fields_ = [("nq", ctypes.c_int), ("adaptive", ctypes.c_int), ("conv", ctypes.c_double),
                ("maxit", ctypes.c_int), ("ncov", ctypes.c_int), ("center", ctypes.c_int),
                ("mean_intercept", ctypes.c_int), ("bs_intercept", ctypes.c_int),
                ("ws_intercept", ctypes.c_int), ("threads", ctypes.c_int),
                ("last_model", ctypes.c_int), ("re_intercept", ctypes.c_int),
                ("rotate", ctypes.c_int)]


class ZmData(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("y", c_double_p), ("ids", c_int_p), ("p", ctypes.c_int),
                ("x", c_double_p), ("r", ctypes.c_int), ("u", c_double_p), ("s", ctypes.c_int),
                ("w", c_double_p), ("nz", ctypes.c_int), ("z", c_double_p),
                ("names", ctypes.POINTER(ctypes.c_char_p))]


class ZmModel(ctypes.Structure):
    _fields_ = [("model", ctypes.c_int), ("status", ctypes.c_int), ("passes", ctypes.c_int),
                ("loglik", ctypes.c_double), ("deviance", ctypes.c_double),
                ("ridge", ctypes.c_double), ("maxder", ctypes.c_double), ("p", ctypes.c_int),
                ("r", ctypes.c_int), ("s", ctypes.c_int), ("ns", ctypes.c_int),
                ("npar", ctypes.c_int), ("estimates", c_double_p), ("se", c_double_p),
                ("vcov", c_double_p), ("neb", ctypes.c_int), ("eb_mean", c_double_p),
                ("eb_var", c_double_p), ("resid", c_double_p), ("note", ctypes.c_char_p),
                ("nqcheck", ctypes.c_int), ("devcheck", ctypes.c_double), ("q", ctypes.c_int),
                ("nalpha", ctypes.c_int), ("ncorr", ctypes.c_int),
                ("names", ctypes.POINTER(ctypes.c_char_p)), ("re_sd", c_double_p),
                ("re_cor", c_double_p), ("re_cor_se", c_double_p), ("fitted", c_double_p),
                ("ws_var", c_double_p)]


class ZmResults(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("nsubj", ctypes.c_int), ("subject_ids", c_int_p),
                ("subject_nobs", c_int_p), ("p", ctypes.c_int), ("r", ctypes.c_int),
                ("s", ctypes.c_int), ("model", ZmModel * 3), ("warnings", ctypes.c_uint),
                ("warning_text", ctypes.c_char_p), ("threads", ctypes.c_int)]


def zmapi(lib):
    lib.zm_settings_default.restype = ZmSettings
    lib.zm_fit.restype = ctypes.c_int
    lib.zm_fit.argtypes = [ctypes.POINTER(ZmData), ctypes.POINTER(ZmSettings),
                           ctypes.POINTER(ctypes.POINTER(ZmResults)), ctypes.c_void_p,
                           ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.zm_predict.restype = ctypes.c_int
    lib.zm_predict.argtypes = [ctypes.POINTER(ZmResults), ctypes.POINTER(ZmSettings), ctypes.c_int,
                               ctypes.POINTER(ZmData), ctypes.c_int, c_double_p, c_double_p,
                               c_int_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.zm_results_free.restype = None
    lib.zm_results_free.argtypes = [ctypes.POINTER(ZmResults)]
    return lib


class CApi(unittest.TestCase):
    """zm_fit and zm_predict through the 3.0 records: a wrong field offset gives names, fitted
    values or residuals that do not fit together."""

    @classmethod
    def setUpClass(cls):
        cls.lib = zmapi(load())
        ids, y, x, w = simulate()
        cls.n = len(y)
        cls.keep = dict(ids=(ctypes.c_int * cls.n)(*ids), y=(ctypes.c_double * cls.n)(*y),
                        x=(ctypes.c_double * cls.n)(*x), w=(ctypes.c_double * cls.n)(*w))
        cls.y = y
        cls.labels = (ctypes.c_char_p * 3)(b"x", b"w", b"x")

    def data(self, nz=0):
        k = self.keep
        d = ZmData()  # zero-initialized: nz 0, z and names NULL
        d.n, d.y, d.ids = self.n, k["y"], k["ids"]
        d.p, d.x, d.s, d.w = 1, k["x"], 1, k["w"]
        d.nz = nz
        if nz:
            d.z = k["x"]
        d.names = self.labels
        return d

    def fit(self, data, settings):
        res = ctypes.POINTER(ZmResults)()
        msg = ctypes.create_string_buffer(256)
        rc = self.lib.zm_fit(ctypes.byref(data), ctypes.byref(settings), ctypes.byref(res), None,
                             None, msg, 256)
        self.assertEqual(rc, 0, msg.value)
        self.addCleanup(self.lib.zm_results_free, res)
        return res

    def test_names_fitted_values_and_predictions(self):
        st = self.lib.zm_settings_default()
        self.assertEqual((st.nq, st.re_intercept, st.rotate), (11, 1, 0))
        for nz, names in [(0, ["mean:Intercept", "mean:x", "bs:Intercept", "ws:Intercept", "ws:w",
                               "scale:loc", "scale:sd"]),
                          (1, ["mean:Intercept", "mean:x", "bs:Intercept", "bs:var(x)",
                               "bs:cor(Intercept,x)", "ws:Intercept", "ws:w",
                               "scale:loc(Intercept)", "scale:loc(x)", "scale:sd"])]:
            with self.subTest(nz=nz):
                data = self.data(nz)
                res = self.fit(data, st)
                m = res.contents.model[2]
                self.assertEqual((m.model, m.q, m.npar), (3, nz + 1, len(names)))
                self.assertEqual([m.names[k].decode() for k in range(m.npar)], names)
                self.assertEqual(bool(m.re_cor), nz > 0)
                # the residuals are (y - fitted) / sqrt(ws_var)
                for i in range(self.n):
                    z = (self.y[i] - m.fitted[i]) / math.sqrt(m.ws_var[i])
                    self.assertAlmostEqual(m.resid[i], z, delta=1e-9 * (1 + abs(z)))
                # level 1 on the fitting data is the fit's, to the bit
                mean = (ctypes.c_double * self.n)()
                var = (ctypes.c_double * self.n)()
                unknown = (ctypes.c_int * self.n)()
                rc = self.lib.zm_predict(res, ctypes.byref(st), 3, ctypes.byref(data), 1, mean, var,
                                         unknown, None, 0)
                self.assertEqual(rc, 0)
                self.assertEqual(list(mean), m.fitted[:self.n])
                self.assertEqual(list(var), m.ws_var[:self.n])
                self.assertEqual(list(unknown), [0] * self.n)


class HostCall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = load()
        cls.data = simulate()

    def test_results_have_the_contract_sizes(self):
        prs, res, tails = fit(self.lib, *self.data, ncov=1)
        self.assertEqual(prs, (2, 1, 2))
        for name, v in res.items():
            self.assertTrue(all(math.isfinite(a) for a in v), name)
        for name, v in tails.items():
            self.assertTrue(all(math.isnan(a) for a in v), name + " written past its end")
        self.assertEqual(len(res["spar3"]), 2)

    def test_estimates_are_plausible(self):
        _, res, _ = fit(self.lib, *self.data)
        beta, tau, se = res["beta2"], res["tau2"], res["se2"]
        # true values: intercept 2, slope 0.8, WS log-variance -0.2 + 0.5 w, BS log-variance 0.3
        for est, true, k in [(beta[0], 2.0, 0), (beta[1], 0.8, 1), (res["alpha2"][0], 0.3, 2),
                             (tau[0], -0.2, 3), (tau[1], 0.5, 4)]:
            self.assertLess(abs(est - true), 4 * se[k], "parameter %d" % k)
        self.assertTrue(all(0 < a < 1 for a in se))
        # each model adds parameters to the one before, so its deviance is not larger
        self.assertLessEqual(res["dev2"][0], res["dev1"][0] + 1e-6)
        self.assertLessEqual(res["dev3"][0], res["dev2"][0] + 1e-6)
        # standardized residuals of model 2 have mean near 0 and variance near 1
        z = res["zerr2"]
        mean = sum(z) / len(z)
        var = sum((a - mean) ** 2 for a in z) / (len(z) - 1)
        self.assertLess(abs(mean), 0.2)
        self.assertLess(abs(var - 1), 0.3)
        # posterior variances of the standardized location effect lie below the prior's 1
        self.assertTrue(all(0 < v < 1 for v in res["pvar1"]))

    def test_refused_call_leaves_everything_as_passed(self):
        ids, y, x, w = self.data
        for nclust, nq, aquad in [(len(set(ids)) + 1, 11, 1), (None, 70, 1), (None, 1, 1)]:
            with self.subTest(nclust=nclust, nq=nq, aquad=aquad):
                prs, res, tails = fit(self.lib, ids, y, x, w, nclust=nclust, nq=nq, aquad=aquad)
                self.assertEqual(prs, (1, 0, 1))
                for name in OUTPUTS:
                    self.assertTrue(all(math.isnan(a) for a in res[name] + tails[name]), name)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        LIBPATH = sys.argv.pop(1)
    if not LIBPATH:
        sys.exit("usage: lib_ctypes.py /path/to/zelmoran3.so (or set ZELMORAN_LIB)")
    unittest.main()
