"""fit and fit_arrays: from formulas or arrays to the library call and back to a Fit."""

import warnings

import numpy as np
import pandas as pd

from . import _capi
from ._results import TITLES, Fit, ModelResults


class ConvergenceWarning(UserWarning):
    """A model did not converge (iteration limit, non-finite result, non-positive sampling
    variance, a random-scale fit below the nested model, or stopped): its results are returned
    but should not be trusted."""


class _Design:
    """The data as fitted: rows kept, in subject order, and how to map results back.

    raw holds the design columns as read (intercepts included), one row per kept observation in
    fit order; X, U, W the same standardized as the library standardizes them when center=True;
    subject_of_row maps these rows to subjects; rows maps them to positions in the caller's data.
    """

    def __init__(self, y, X, U, W, groups, index, names, yname, center, builder=None):
        self.yname = yname
        self.xnames, self.unames, self.wnames = names
        self.index = index
        self._builder = builder
        n_all = len(index)
        keep = ~np.isnan(y)
        for M in (X, U, W):
            keep &= ~np.isnan(M).any(axis=1)
        g = pd.Series(groups).reset_index(drop=True)
        keep &= g.notna().values
        self.dropped = int(n_all - keep.sum())
        kept = np.flatnonzero(keep)
        if kept.size == 0:
            raise ValueError("no observation left after dropping rows with missing values")
        codes, labels = pd.factorize(g.iloc[kept], sort=False)
        order = np.argsort(codes, kind="stable")
        self.rows = kept[order]
        self.codes = codes[order]
        self.group_labels = pd.Index(labels)
        self.n_groups = len(labels)
        self.subject_nobs = np.bincount(codes, minlength=self.n_groups)
        self.subject_of_row = self.codes
        self.nobs = len(self.rows)
        self.n_all = n_all
        self.y = y[self.rows]
        self.center = center
        # Infinite values would be refused by the library by their position in its order; name
        # the caller's row instead.
        for vals, cols in ((y[self.rows, None], [yname]), (X[self.rows], self.xnames),
                           (U[self.rows], self.unames), (W[self.rows], self.wnames)):
            bad = np.argwhere(~np.isfinite(vals))
            if bad.size:
                i, j = bad[0]
                raise ValueError(f"{cols[j]} is not finite in row {index[self.rows[i]]!r}")
        self._stats = []
        self.raw = [M[self.rows] for M in (X, U, W)]
        mats = []
        for M in self.raw:
            stats = None
            if center:
                mean = M.mean(axis=0)
                sd = M.std(axis=0, ddof=1) if M.shape[0] > 1 else np.full(M.shape[1], np.nan)
                stats = (mean, sd)
                M = self._standardize(M, stats)
            self._stats.append(stats)
            mats.append(M)
        self.X, self.U, self.W = mats

    @staticmethod
    def _standardize(M, stats):
        if stats is None:
            return M
        mean, sd = stats
        M = M.copy()
        use = sd > 0
        M[:, use] = (M[:, use] - mean[use]) / sd[use]
        return M

    def to_data_order(self, values, name):
        """A Series over the caller's rows: values (fit order) where kept, NaN where dropped."""
        out = np.full(self.n_all, np.nan)
        out[self.rows] = values
        return pd.Series(out, index=self.index, name=name)

    def new_design(self, newdata):
        """Design matrices (standardized as fitted) for new data."""
        X, U, W, index = self._builder(newdata)
        X, U, W = (self._standardize(np.asarray(M, dtype=float), st)
                   for M, st in zip((X, U, W), self._stats))
        return X, U, W, index


def _rhs(formula):
    formula = str(formula).strip()
    return formula if formula.startswith("~") else "~ " + formula


def _groups_of(groups, data):
    if data is not None and np.ndim(groups) == 0 and groups in data.columns:
        return data[groups].values
    g = np.asarray(groups, dtype=object) if not isinstance(groups, (pd.Series, pd.Index)) \
        else groups.values
    if g.ndim != 1 or len(g) != (len(data) if data is not None else len(g)):
        raise ValueError("groups must be a column name of data or one label per row")
    return g


def _run(design, *, intercepts, nq, adaptive, conv, maxit, ncov, center, threads, verbose,
         callback):
    settings = {"nq": nq, "adaptive": bool(adaptive), "conv": conv, "maxit": maxit,
                "ncov": ncov, "center": bool(center), "threads": threads}

    def progress(info):
        if verbose:
            print(info.line(), flush=True)
        return bool(callback(info)) if callback is not None else False

    d = design
    # The covariates as read; the library adds the intercepts the switches ask for and
    # standardizes itself when center is set.
    x, u, w = (M[:, 1:] if flag else M for M, flag in zip(d.raw, intercepts))
    raw = _capi.fit(d.y, d.codes + 1, x, u, w, nq=nq, adaptive=adaptive, conv=conv,
                    maxit=maxit, ncov=ncov, center=center, intercepts=intercepts,
                    threads=threads, progress=progress if (verbose or callback) else None)
    if raw["nsubj"] != d.n_groups or raw["n"] != d.nobs:
        raise RuntimeError("the library found other subjects than the data hold")
    models = {}
    for m in raw["models"]:
        if m["status"] == _capi.ZM_NOT_FITTED or m["estimates"] is None:
            continue
        models[m["model"]] = ModelResults(m, d, ncov, settings)
    for k, m in sorted(models.items()):
        if not m.converged:
            warnings.warn(f"{TITLES[k]}: {m.status}", ConvergenceWarning, stacklevel=3)
    return Fit(models, d, settings)


def fit(formula, data, groups, bs="1", ws="1", ncov=1, nq=11, adaptive=True, conv=1e-5,
        maxit=200, threads=None, verbose=False, center=False, callback=None):
    """Fit the three mixed-effects location scale models with patsy formulas.

    Parameters
    ----------
    formula : str
        The mean model, "outcome ~ terms" (patsy: categorical C(), interactions, transforms;
        an intercept unless "- 1" or "0 +").
    data : pandas.DataFrame
    groups : str or array-like
        The subject of each row: a column name of data, or one label per row (any hashable
        labels, e.g. strings; rows of a subject need not be adjacent).
    bs, ws : str
        Right-hand sides of the log-linear models of the between-subject (BS) variance of the
        random location and of the within-subject (WS) variance, e.g. "1" (intercept only) or
        "female + stress" (a leading "~" is optional).
    ncov : int
        Model 3: 0 random scale only; 1 the random location enters the log WS variance
        linearly; 2 linearly and quadratically.
    nq : int
        Gauss-Hermite points per random effect, 1..69.
    adaptive : bool
        Adaptive quadrature (needs nq >= 2).
    conv : float
        Convergence criterion on the largest first derivative.
    maxit : int
        Iteration limit per model.
    threads : int or None
        Worker threads; None: the library default (ZELMORAN_THREADS, else 1).
    verbose : bool
        Print one line per likelihood pass.
    center : bool
        Standardize the covariate columns (mean 0, SD 1) before fitting; estimates then refer
        to the standardized columns.
    callback : callable or None
        Called with a PassInfo after each pass; a true return stops the fit (the current model
        gets status "stopped", later models are not fitted).

    Rows with a missing value in any variable used (or in groups) are dropped. Ctrl-C stops
    the fit at the end of the current pass and raises KeyboardInterrupt.

    Returns
    -------
    Fit
        Issues a ConvergenceWarning for every model that did not converge; raises ValueError
        with the library's message when it refuses the input.
    """
    import patsy

    if not isinstance(data, pd.DataFrame):
        data = pd.DataFrame(data)
    g = _groups_of(groups, data)
    frame = data.reset_index(drop=True)
    keep_na = patsy.NAAction(NA_types=[])
    env = patsy.EvalEnvironment.capture(1)  # names in formulas resolve where fit was called

    def build(rhs):
        return patsy.dmatrix(rhs, frame, NA_action=keep_na, eval_env=env,
                             return_type="dataframe")

    try:
        yX = patsy.dmatrices(formula, frame, NA_action=keep_na, eval_env=env,
                             return_type="dataframe")
    except patsy.PatsyError as e:
        raise ValueError(f"formula {formula!r}: {e}") from None
    ydf, X = yX
    if ydf.shape[1] != 1:
        raise ValueError("the formula must have exactly one outcome column")
    try:
        U, W = build(_rhs(bs)), build(_rhs(ws))
    except patsy.PatsyError as e:
        raise ValueError(f"variance formula: {e}") from None
    infos = (X.design_info, U.design_info, W.design_info)

    def builder(newdata):
        newdata = pd.DataFrame(newdata)
        try:
            mats = patsy.build_design_matrices(infos, newdata, NA_action=keep_na,
                                               return_type="dataframe")
        except patsy.PatsyError as e:
            raise ValueError(f"newdata: {e}") from None
        return (*(m.values for m in mats), newdata.index)

    names = (list(X.columns), list(U.columns), list(W.columns))
    mats = [np.asarray(M.values, dtype=float) for M in (X, U, W)]
    design = _Design(np.asarray(ydf.values[:, 0], dtype=float), *mats, g, data.index, names,
                     ydf.columns[0], center, builder)
    return _run(design, intercepts=(0, 0, 0), nq=nq, adaptive=adaptive, conv=conv, maxit=maxit,
                ncov=ncov, center=center, threads=threads, verbose=verbose, callback=callback)


def _as_matrix(M, n, prefix):
    if M is None:
        return np.empty((n, 0)), []
    if isinstance(M, pd.Series):
        M = M.to_frame()
    if isinstance(M, pd.DataFrame):
        return np.asarray(M.values, dtype=float), [str(c) for c in M.columns]
    M = np.asarray(M, dtype=float)
    if M.ndim == 1:
        M = M[:, None]
    if M.ndim != 2 or M.shape[0] != n:
        raise ValueError(f"{prefix}: one row per observation needed")
    return M, [f"{prefix}{j + 1}" for j in range(M.shape[1])]


def fit_arrays(y, X=None, U=None, W=None, groups=None, *, intercept=True, ncov=1, nq=11,
               adaptive=True, conv=1e-5, maxit=200, threads=None, verbose=False, center=False,
               callback=None):
    """Fit the three models to arrays.

    y : array (n); X, U, W : arrays or DataFrames (n x k) of the covariates of the mean, BS
    variance and WS variance models, or None for none (column names come from DataFrames,
    else x1.., u1.., w1..); groups : one subject label per row. intercept: True puts an
    intercept column first in all three models, or a tuple of three booleans, one per model.
    Rows with a NaN are dropped. The other arguments and the result are those of fit().
    predict(newdata) then takes a DataFrame with the column names of X, U and W.
    """
    yv = np.asarray(y, dtype=float).ravel()
    n = len(yv)
    if groups is None:
        raise ValueError("groups: one subject label per observation needed")
    g = _groups_of(groups, None)
    if len(g) != n:
        raise ValueError("groups must have one label per observation")
    ints = (intercept,) * 3 if isinstance(intercept, (bool, int, np.bool_)) else tuple(intercept)
    if len(ints) != 3:
        raise ValueError("intercept: a boolean or three of them")
    ints = tuple(int(bool(i)) for i in ints)
    raw, names = [], []
    for M, prefix, flag in zip((X, U, W), ("x", "u", "w"), ints):
        M, nm = _as_matrix(M, n, prefix)
        raw.append(M)
        names.append((["Intercept"] if flag else []) + nm)
    full = [np.column_stack([np.ones(n), M]) if flag else M for M, flag in zip(raw, ints)]
    ncols = [M.shape[1] for M in raw]

    def builder(newdata):
        newdata = pd.DataFrame(newdata)
        out = []
        for nm, flag, k in zip(names, ints, ncols):
            cols = nm[1:] if flag else nm
            missing = [c for c in cols if c not in newdata.columns]
            if missing:
                raise ValueError(f"newdata lacks the columns {missing}")
            M = newdata[cols].to_numpy(dtype=float).reshape(len(newdata), k)
            out.append(np.column_stack([np.ones(len(newdata)), M]) if flag else M)
        return (*out, newdata.index)

    index = y.index if isinstance(y, pd.Series) else pd.RangeIndex(n)
    yname = y.name if isinstance(y, pd.Series) and y.name is not None else "y"
    design = _Design(yv, *full, g, index, tuple(names), yname, center, builder)
    return _run(design, intercepts=ints, nq=nq, adaptive=adaptive, conv=conv, maxit=maxit,
                ncov=ncov, center=center, threads=threads, verbose=verbose, callback=callback)
