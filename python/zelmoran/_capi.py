"""ctypes binding of the C API of the bundled library (lib/zelmoran.h) and one fit call.

Nothing here knows about formulas or pandas: arrays in, plain numpy copies of the results out.
"""

import ctypes
import os
import signal
import threading
import weakref

import numpy as np

_LIBNAME = "_zelmoran3.so"

# Return codes and statuses of the header.
ZM_OK, ZM_EINVAL, ZM_ENOMEM, ZM_EINTERNAL = 0, 1, 2, 3
ZM_NOT_FITTED, ZM_CONVERGED, ZM_STOPPED, ZM_BOUNDARY = -1, 0, 5, 6
ZM_WARN_IDS_RETURN, ZM_WARN_THREADS = 1, 2

_c_double_p = ctypes.POINTER(ctypes.c_double)
_c_int_p = ctypes.POINTER(ctypes.c_int)


class Settings(ctypes.Structure):
    """zm_settings of lib/zelmoran.h."""

    _fields_ = [("nq", ctypes.c_int), ("adaptive", ctypes.c_int), ("conv", ctypes.c_double),
                ("maxit", ctypes.c_int), ("ncov", ctypes.c_int), ("center", ctypes.c_int),
                ("mean_intercept", ctypes.c_int), ("bs_intercept", ctypes.c_int),
                ("ws_intercept", ctypes.c_int), ("threads", ctypes.c_int),
                ("last_model", ctypes.c_int), ("re_intercept", ctypes.c_int),
                ("rotate", ctypes.c_int)]


class Data(ctypes.Structure):
    """zm_data of lib/zelmoran.h."""

    _fields_ = [("n", ctypes.c_int), ("y", _c_double_p), ("ids", _c_int_p),
                ("p", ctypes.c_int), ("x", _c_double_p), ("r", ctypes.c_int), ("u", _c_double_p),
                ("s", ctypes.c_int), ("w", _c_double_p), ("nz", ctypes.c_int),
                ("z", _c_double_p), ("names", ctypes.POINTER(ctypes.c_char_p))]


class Model(ctypes.Structure):
    """zm_model of lib/zelmoran.h."""

    _fields_ = [("model", ctypes.c_int), ("status", ctypes.c_int), ("passes", ctypes.c_int),
                ("loglik", ctypes.c_double), ("deviance", ctypes.c_double),
                ("ridge", ctypes.c_double), ("maxder", ctypes.c_double),
                ("p", ctypes.c_int), ("r", ctypes.c_int), ("s", ctypes.c_int),
                ("ns", ctypes.c_int), ("npar", ctypes.c_int),
                ("estimates", _c_double_p), ("se", _c_double_p), ("vcov", _c_double_p),
                ("neb", ctypes.c_int), ("eb_mean", _c_double_p), ("eb_var", _c_double_p),
                ("resid", _c_double_p), ("note", ctypes.c_char_p), ("nqcheck", ctypes.c_int),
                ("devcheck", ctypes.c_double), ("q", ctypes.c_int), ("nalpha", ctypes.c_int),
                ("ncorr", ctypes.c_int), ("names", ctypes.POINTER(ctypes.c_char_p)),
                ("re_sd", _c_double_p), ("re_cor", _c_double_p), ("re_cor_se", _c_double_p),
                ("fitted", _c_double_p), ("ws_var", _c_double_p)]


class Results(ctypes.Structure):
    """zm_results of lib/zelmoran.h."""

    _fields_ = [("n", ctypes.c_int), ("nsubj", ctypes.c_int), ("subject_ids", _c_int_p),
                ("subject_nobs", _c_int_p), ("p", ctypes.c_int), ("r", ctypes.c_int),
                ("s", ctypes.c_int), ("model", Model * 3), ("warnings", ctypes.c_uint),
                ("warning_text", ctypes.c_char_p), ("threads", ctypes.c_int)]


class Pass(ctypes.Structure):
    """zm_pass of lib/zelmoran.h."""

    _fields_ = [("model", ctypes.c_int), ("pass_", ctypes.c_int), ("kind", ctypes.c_int),
                ("ridge", ctypes.c_double), ("loglik", ctypes.c_double),
                ("maxcorr", ctypes.c_double), ("maxder", ctypes.c_double)]


PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Pass), ctypes.c_void_p)

_lib = None
_lib_lock = threading.Lock()


def library():
    """The bundled shared library, loaded once, with the prototypes of the C API."""
    global _lib
    with _lib_lock:
        if _lib is None:
            path = os.path.join(os.path.dirname(os.path.abspath(__file__)), _LIBNAME)
            lib = ctypes.CDLL(path)
            lib.zm_version.restype = ctypes.c_char_p
            lib.zm_version.argtypes = []
            lib.zm_settings_default.restype = Settings
            lib.zm_settings_default.argtypes = []
            lib.zm_status_string.restype = ctypes.c_char_p
            lib.zm_status_string.argtypes = [ctypes.c_int]
            lib.zm_fit.restype = ctypes.c_int
            lib.zm_fit.argtypes = [ctypes.POINTER(Data), ctypes.POINTER(Settings),
                                   ctypes.POINTER(ctypes.POINTER(Results)), PROGRESS,
                                   ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
            lib.zm_results_free.restype = None
            lib.zm_results_free.argtypes = [ctypes.POINTER(Results)]
            lib.zm_predict.restype = ctypes.c_int
            lib.zm_predict.argtypes = [ctypes.POINTER(Results), ctypes.POINTER(Settings),
                                       ctypes.c_int, ctypes.POINTER(Data), ctypes.c_int,
                                       _c_double_p, _c_double_p, _c_int_p, ctypes.c_char_p,
                                       ctypes.c_size_t]
            _lib = lib
        return _lib


def version():
    """Version string of the bundled library (its C API)."""
    return library().zm_version().decode()


def status_string(status):
    """The library's text for a model status code."""
    return library().zm_status_string(int(status)).decode()


def default_settings():
    """The library's default settings (a Settings structure)."""
    return library().zm_settings_default()


class PassInfo:
    """One iteration line of a fit: model, pass, kind ("NR", "BHHH" or "rejected"), ridge,
    loglik, maxcorr and maxder (NaN for a rejected pass)."""

    __slots__ = ("model", "pass_number", "kind", "ridge", "loglik", "maxcorr", "maxder")
    KINDS = {0: "rejected", 1: "NR", 2: "BHHH"}

    def __init__(self, p):
        self.model, self.pass_number = p.model, p.pass_
        self.kind = self.KINDS.get(p.kind, str(p.kind))
        self.ridge, self.loglik, self.maxcorr, self.maxder = p.ridge, p.loglik, p.maxcorr, p.maxder

    def line(self):
        """The pass as one printable line."""
        if self.kind == "rejected":
            return (f"model {self.model} pass {self.pass_number:4d} rejected  ridge {self.ridge:.4f}"
                    f"  -2 logL {-2 * self.loglik:.5f}")
        return (f"model {self.model} pass {self.pass_number:4d} {self.kind:<8} ridge {self.ridge:.4f}"
                f"  -2 logL {-2 * self.loglik:.5f}  max corr {self.maxcorr:.3e}"
                f"  max der {self.maxder:.3e}")

    def __repr__(self):
        return f"PassInfo({self.line()})"


class Handle:
    """The library's results of one fit, kept for zm_predict (which needs the block zm_fit
    returned) and released with the last reference. Not pickled: an unpickled fit has none."""

    def __init__(self, results, settings):
        self._results = results
        self._settings = settings
        self._free = weakref.finalize(self, library().zm_results_free, results)

    def __reduce__(self):
        raise TypeError("the library's results of a fit cannot be pickled")

    def predict(self, model, x, u, w, z, ids, level):
        """zm_predict of model for the rows of x, u, w, z (the fit's column counts, no
        intercepts) with identifiers ids (the fit's subject numbers, 0 for none) at level 0
        (population) or 1 (subjects): the means and WS variances. ValueError with the
        library's message when it refuses the call."""
        lib = library()
        n = x.shape[0]
        mats = [_matrix(a, n) for a in (x, u, w, z)]
        ids = np.ascontiguousarray(ids, dtype=np.intc)

        def ptr(a):
            return a.ctypes.data_as(_c_double_p) if a.size else None

        data = Data(n, None, ids.ctypes.data_as(_c_int_p), mats[0].shape[1], ptr(mats[0]),
                    mats[1].shape[1], ptr(mats[1]), mats[2].shape[1], ptr(mats[2]),
                    mats[3].shape[1], ptr(mats[3]), None)
        mean, var = np.empty(n), np.empty(n)
        message = ctypes.create_string_buffer(1024)
        rc = lib.zm_predict(self._results, ctypes.byref(self._settings), int(model),
                            ctypes.byref(data), int(level), mean.ctypes.data_as(_c_double_p),
                            var.ctypes.data_as(_c_double_p), None, message, len(message))
        if rc != ZM_OK:
            raise ValueError(message.value.decode(errors="replace"))
        return mean, var


def _copy(ptr, shape):
    """A numpy copy of a C array of doubles (column-major for two dimensions); None for NULL."""
    if not ptr:
        return None
    size = int(np.prod(shape))
    flat = np.ctypeslib.as_array(ptr, shape=(size,)).copy() if size else np.empty(0)
    return flat.reshape(shape, order="F") if len(shape) == 2 else flat


def _names(ptr, n):
    """The library's n names as Python strings; None for NULL."""
    if not ptr:
        return None
    return [(ptr[i] or b"").decode(errors="replace") for i in range(n)]


def _read(res):
    """Plain Python copies of zm_results."""
    nsubj = res.nsubj
    out = {"n": res.n, "nsubj": nsubj, "p": res.p, "r": res.r, "s": res.s,
           "subject_ids": np.ctypeslib.as_array(res.subject_ids, shape=(nsubj,)).copy(),
           "subject_nobs": np.ctypeslib.as_array(res.subject_nobs, shape=(nsubj,)).copy(),
           "warnings": int(res.warnings), "threads": int(res.threads),
           "warning_text": (res.warning_text or b"").decode(errors="replace"), "models": []}
    for k in range(3):
        m = res.model[k]
        npar = m.npar if m.estimates else 0
        neb = m.neb if m.eb_mean else 0
        q, nalpha, ncorr = m.q, m.nalpha, m.ncorr
        out["models"].append({
            "model": k + 1, "status": m.status, "status_text": status_string(m.status),
            "passes": m.passes, "loglik": m.loglik, "deviance": m.deviance, "ridge": m.ridge,
            "maxder": m.maxder, "p": m.p, "r": m.r, "s": m.s, "ns": m.ns, "npar": npar,
            "q": q, "nalpha": nalpha, "ncorr": ncorr,
            "estimates": _copy(m.estimates, (npar,)), "se": _copy(m.se, (npar,)),
            "vcov": _copy(m.vcov, (npar, npar)), "neb": neb,
            "eb_mean": _copy(m.eb_mean, (nsubj, neb)) if neb else None,
            "eb_var": _copy(m.eb_var, (nsubj, neb * (neb + 1) // 2)) if neb else None,
            "resid": _copy(m.resid, (res.n,)),
            "note": (m.note or b"").decode(errors="replace"), "nqcheck": int(m.nqcheck),
            "devcheck": float(m.devcheck),
            "names": _names(m.names, npar) if npar else None,
            "re_sd": _copy(m.re_sd, (q,)) if npar else None,
            "re_cor": _copy(m.re_cor, (ncorr,)) if npar and ncorr else None,
            "re_cor_se": _copy(m.re_cor_se, (ncorr,)) if npar and ncorr else None,
            "fitted": _copy(m.fitted, (res.n,)) if npar else None,
            "ws_var": _copy(m.ws_var, (res.n,)) if npar else None,
        })
    return out


def _matrix(a, n):
    a = np.asfortranarray(a, dtype=np.float64)
    if a.ndim != 2 or a.shape[0] != n:
        raise ValueError("a design matrix must have one row per observation")
    return a


def _labels(labels):
    """A C array of the column labels (kept alive with the texts), or None."""
    if labels is None:
        return None, None
    texts = [str(t).encode() for t in labels]
    arr = (ctypes.c_char_p * max(1, len(texts)))(*texts)
    return arr, texts


def fit(y, ids, x, u, w, z=None, *, nq, adaptive, conv, maxit, ncov, center, intercepts,
        threads, last_model=3, rotate=False, labels=None, progress=None):
    """Calls zm_fit. y (n), ids (n ints, subjects as runs), x, u, w, z (n x k, k may be 0; z the
    random location effects' columns, None for none) without the intercepts the library adds
    (intercepts: three or four 0/1 switches, the fourth for the random effects, default 1);
    labels: None or the names of the columns of x, u, w, z in that order. progress(PassInfo) is
    called after each pass; a true return stops the fit. Ctrl-C during the fit stops it at the
    next pass and raises KeyboardInterrupt once the library has returned. Returns the results
    as plain copies, with "handle" the library's block for predictions (Handle); raises
    ValueError with the library's message for refused input."""
    lib = library()
    y = np.ascontiguousarray(y, dtype=np.float64)
    n = y.shape[0]
    ids = np.ascontiguousarray(ids, dtype=np.intc)
    x, u, w = _matrix(x, n), _matrix(u, n), _matrix(w, n)
    z = np.empty((n, 0), order="F") if z is None else _matrix(z, n)

    def ptr(a):
        return a.ctypes.data_as(_c_double_p) if a.size else None

    if labels is not None and len(labels) != x.shape[1] + u.shape[1] + w.shape[1] + z.shape[1]:
        raise ValueError("labels: one name per column of x, u, w and z")
    names, _texts = _labels(labels)
    data = Data(n, y.ctypes.data_as(_c_double_p), ids.ctypes.data_as(_c_int_p),
                x.shape[1], ptr(x), u.shape[1], ptr(u), w.shape[1], ptr(w), z.shape[1], ptr(z),
                ctypes.cast(names, ctypes.POINTER(ctypes.c_char_p)) if names is not None
                else None)
    st = lib.zm_settings_default()
    # Whole numbers beyond the C int range would wrap: the host refuses them before this call.
    st.nq, st.adaptive, st.conv, st.maxit = int(nq), int(bool(adaptive)), float(conv), int(maxit)
    st.ncov, st.center = int(ncov), int(bool(center))
    ints = tuple(int(bool(i)) for i in intercepts) + (1,) * (4 - len(intercepts))
    st.mean_intercept, st.bs_intercept, st.ws_intercept, st.re_intercept = ints
    st.rotate = int(bool(rotate))
    st.threads = 0 if threads is None else int(threads)
    st.last_model = int(last_model)

    interrupted = []
    failure = []

    def on_pass(p, _user):
        try:
            if interrupted:
                return 1
            if progress is not None and progress(PassInfo(p.contents)):
                return 1
            return 1 if interrupted else 0
        except BaseException as e:  # never let an exception cross the C frames
            failure.append(e)
            return 1

    callback = PROGRESS(on_pass)
    previous = None
    if threading.current_thread() is threading.main_thread():
        def on_sigint(_sig, _frame):
            interrupted.append(True)
        try:
            previous = signal.signal(signal.SIGINT, on_sigint)
        except (ValueError, OSError):
            previous = None

    results = ctypes.POINTER(Results)()
    message = ctypes.create_string_buffer(1024)
    try:
        rc = lib.zm_fit(ctypes.byref(data), ctypes.byref(st), ctypes.byref(results), callback,
                        None, message, len(message))
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    handle = Handle(results, st) if results else None
    if rc != ZM_OK:
        text = message.value.decode(errors="replace")
        if rc == ZM_EINVAL:
            raise ValueError(text)
        if rc == ZM_ENOMEM:
            raise MemoryError(text)
        raise RuntimeError(text)
    out = _read(results.contents)
    out["handle"] = handle
    if failure:
        raise failure[0]
    if interrupted:
        raise KeyboardInterrupt
    return out
