"""fit and fit_arrays: from formulas or arrays to the library call and back to a Fit."""

import difflib
import io
import re
import tokenize
import warnings

import numpy as np
import pandas as pd

from . import _capi
from ._results import TITLES, Fit, ModelResults

_INT_MIN, _INT_MAX = -2 ** 31, 2 ** 31 - 1
MAX_THREADS = 4096
FIT_ARGUMENTS = ("formula", "data", "groups", "bs", "ws", "re_formula", "ncov", "nq", "adaptive",
                 "conv", "maxit", "threads", "verbose", "center", "callback", "rotate")
MAX_EFFECTS = 3  # random location effects at most


class ConvergenceWarning(UserWarning):
    """A model did not converge (iteration limit, non-finite result, non-positive sampling
    variance, a random-scale fit below the nested model, or stopped): its results are returned
    but should not be trusted. The text is the library's note on the model, with what to try."""


class BoundaryWarning(UserWarning):
    """A model converged at a boundary of the parameter space (a variance went to 0, or an
    estimate's sampling variance is far beyond any plausible value); the library's note names
    the parameter and what to try."""


class DataWarning(UserWarning):
    """A warning of the library about the data of a fit (one line of its warning text)."""


# -- settings ------------------------------------------------------------------------------------

def _whole(name, v):
    """v as a Python int when it is a whole number within the C int range; ValueError otherwise."""
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer, float, np.floating)):
        raise ValueError(f"{name} = {v!r} is not a whole number")
    if isinstance(v, (float, np.floating)):
        if not (np.isfinite(v) and float(v).is_integer()):
            raise ValueError(f"{name} = {float(v)!r} is not a whole number")
    iv = int(v)
    if not _INT_MIN <= iv <= _INT_MAX:
        raise ValueError(f"{name} = {iv} is out of range")
    return iv


def _switch(name, v):
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)) and int(v) in (0, 1):
        return bool(v)
    raise ValueError(f"{name} = {v!r} is not True or False")


def check_settings(nq, adaptive, conv, maxit, ncov, center, threads, rotate=False):
    """The settings as the library takes them, or ValueError for a value that is not of its kind
    (a fraction where a whole number is meant, a value beyond the range of the C settings); the
    library checks the ranges of the rest."""
    if isinstance(conv, (bool, np.bool_)) or not isinstance(conv, (int, float, np.integer,
                                                                   np.floating)):
        raise ValueError(f"conv = {conv!r} is not a number")
    st = {"nq": _whole("nq", nq), "adaptive": _switch("adaptive", adaptive), "conv": float(conv),
          "maxit": _whole("maxit", maxit), "ncov": _whole("ncov", ncov),
          "center": _switch("center", center), "rotate": _switch("rotate", rotate),
          "threads": None}
    if threads is not None:
        t = _whole("threads", threads)
        if not 1 <= t <= MAX_THREADS:
            raise ValueError(f"threads = {t} is out of range: a whole number from 1 to "
                             f"{MAX_THREADS}, or None for the library default")
        st["threads"] = t
    return st


# -- formulas --------------------------------------------------------------------------------------

def _rhs(formula):
    formula = str(formula).strip()
    return formula if formula.startswith("~") else "~ " + formula


_RANDOM_TERM = re.compile(r"\(\s*([^()|]*?)\s*\|\s*([^()|]*?)\s*\)")


def split_random(formula):
    """The formula without its lme4-style random-effects terms "(terms | group)", and those terms
    as (terms, group) pairs. A "|" elsewhere gives the pair (None, None)."""
    random = [(m.group(1), m.group(2)) for m in _RANDOM_TERM.finditer(formula)]
    rest = _RANDOM_TERM.sub("", formula)
    if "|" in rest:
        random.append((None, None))
    return rest, random


def _refuse_bars(formula, what):
    """ValueError for a "|" in a formula: Python formulas give the subjects by groups= (patsy
    would read (1 | id) as a bitwise or of integers)."""
    _, random = split_random(str(formula))
    if not random:
        return
    terms, group = random[0]
    if terms is None:
        raise ValueError(f"{what} {formula!r}: '|' is not a formula operator; give the subject of "
                         "each row with groups= (e.g. groups=\"id\")")
    hint = f'groups="{group}"' if group else "groups="
    more = "" if terms.replace(" ", "") in ("1", "1+0", "") else f" and re_formula={terms!r}"
    raise ValueError(f"{what} {formula!r}: the random-effects term ({terms} | {group}) does not "
                     f"belong in the formula: drop it and give {hint}{more}")


def check_re_formula(re_formula):
    """The right-hand side of the random location effects' formula ("~ 1", "~ 1 + time",
    "~ 0 + time"), or ValueError when it is not a formula of columns."""
    if not isinstance(re_formula, str):
        raise ValueError(f"re_formula = {re_formula!r} is not a formula such as \"1\" or "
                         "\"1 + time\"")
    text = re_formula.strip()
    text = text[1:].strip() if text.startswith("~") else text
    if not text or "~" in text or "|" in text:
        raise ValueError(f"re_formula = {re_formula!r}: give the random effects' terms only, "
                         "such as \"1\", \"1 + time\" or \"0 + time\" (the subjects come from "
                         "groups=)")
    return "~ " + text


def check_effects(what, names):
    """ValueError unless the random location effects' design (what: how it was given) has
    1..MAX_EFFECTS columns."""
    if not names:
        raise ValueError(f"{what} has no random effect: \"1\" is the random intercept")
    if len(names) > MAX_EFFECTS:
        raise ValueError(f"{what} gives {len(names)} random location effects "
                         f"({', '.join(names)}); at most {MAX_EFFECTS} are supported")


def _names_in(formula, columns):
    """Columns of data a formula refers to: its names, and strings (as in Q("a b")) naming a
    column."""
    found = []
    try:
        for tok in tokenize.generate_tokens(io.StringIO(formula).readline):
            if tok.type == tokenize.NAME:
                name = tok.string
            elif tok.type == tokenize.STRING:
                try:
                    name = eval(tok.string, {"__builtins__": {}})  # a literal only
                except Exception:
                    continue
            else:
                continue
            if name in columns and name not in found:
                found.append(name)
    except (tokenize.TokenError, IndentationError, SyntaxError):
        return [c for c in columns if isinstance(c, str)]
    return found


def _column(series):
    """A column for patsy without a copy where possible: numpy numbers as they are, pandas'
    nullable numbers and booleans (Int64, Float64, boolean) as floats with NaN for pd.NA,
    categoricals and strings as pandas holds them."""
    dtype = series.dtype
    if isinstance(dtype, pd.api.extensions.ExtensionDtype):
        if pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype):
            return series.to_numpy(dtype=float, na_value=np.nan)
        return series.array if isinstance(dtype, pd.CategoricalDtype) else series.to_numpy()
    return series.to_numpy()


def _outcome_check(formula, data):
    """ValueError when the outcome is a column that is not numeric."""
    lhs = str(formula).split("~", 1)[0].strip() if "~" in str(formula) else ""
    if lhs in data.columns:
        dtype = data[lhs].dtype
        if not (pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype)):
            raise ValueError(f"the outcome {lhs!r} is not numeric (dtype {dtype}): zelmoran "
                             "models a continuous outcome (convert it, e.g. with pd.to_numeric)")


def _groups_of(groups, data, nrows):
    """The subject of each row, a Series over positions (pd.NA/NaN/None: missing), and the
    column's name when groups names one."""
    if groups is None:
        raise ValueError("groups is missing: give the subject of each row, as a column name of "
                         "data (groups=\"id\") or one label per row")
    if np.ndim(groups) == 0:
        if data is not None and groups in data.columns:
            return pd.Series(data[groups].array), groups
        if data is None:
            raise ValueError("groups must give one label per row")
        cols = [str(c) for c in data.columns]
        close = difflib.get_close_matches(str(groups), cols, n=1)
        hint = f"did you mean {close[0]!r}?" if close else "columns: " + ", ".join(cols[:20])
        raise ValueError(f"groups = {groups!r} is not a column of data ({hint})")
    g = pd.Series(groups.array if isinstance(groups, (pd.Series, pd.Index)) else
                  np.asarray(groups, dtype=object) if not isinstance(groups, np.ndarray)
                  else groups)
    if g.ndim != 1 or len(g) != nrows:
        raise ValueError(f"groups has {len(g)} labels for {nrows} rows: give a column name of "
                         "data or one label per row")
    return g, None


def _unknown_argument(fname, names, unknown):
    name = next(iter(unknown))
    close = difflib.get_close_matches(name, names, n=1)
    hint = f"; did you mean {close[0]!r}?" if close else ""
    raise TypeError(f"{fname}() got an unexpected argument {name!r}{hint}")


# -- the fitted design ----------------------------------------------------------------------------

def _take(M, rows, full):
    """Rows of M (n x k) in fit order as a column-major float64 matrix (the library's layout):
    one copy, none when M already has that layout and every row is kept in order."""
    if full and M.dtype == np.float64 and M.flags.f_contiguous:
        return M
    out = np.empty((len(rows), M.shape[1]), order="F")
    for j in range(M.shape[1]):
        col = np.asarray(M[:, j], dtype=np.float64)
        if full:
            out[:, j] = col
        else:
            np.take(col, rows, out=out[:, j])
    return out


class _Design:
    """The data as fitted: rows kept, in subject order, and how to map results back.

    blocks holds the design matrices passed to the library (column-major, fit order, the
    intercepts the library adds not included; intercepts says which it adds): the mean, BS
    variance and WS variance models and the random location effects; names the columns of the
    design as fitted (intercept first when added); subject_of_row maps the
    fit-order rows to subjects, rows maps them to positions in the caller's data. stats: the
    means and SDs of the standardization the library applies when center is set.
    """

    def __init__(self, y, mats, groups, index, names, yname, center, intercepts, recipe=None,
                 group_name=None):
        self.yname = yname
        self.xnames, self.unames, self.wnames, self.znames = names
        self.index = index
        self.intercepts = tuple(int(bool(i)) for i in intercepts)
        self.recipe = recipe
        self.group_name = group_name
        n_all = len(index)
        keep = ~np.isnan(y)
        for M in mats:
            if M.shape[1]:
                keep &= ~np.isnan(M).any(axis=1)
        keep &= groups.notna().to_numpy()
        nkept = int(keep.sum())
        self.dropped = n_all - nkept
        if nkept == 0:
            raise ValueError("no observation left after dropping rows with missing values")
        kept = np.arange(n_all) if nkept == n_all else np.flatnonzero(keep)
        g = groups if nkept == n_all else groups.iloc[kept]
        codes, labels = pd.factorize(g, sort=False)
        if len(codes) > 1 and (np.diff(codes) < 0).any():
            order = np.argsort(codes, kind="stable")
            kept, codes = kept[order], codes[order]
        full = len(kept) == n_all and (len(kept) < 2 or bool((np.diff(kept) == 1).all()))
        self.rows = kept
        self.codes = codes.astype(np.intc)
        self.group_labels = pd.Index(labels)
        self.n_groups = len(labels)
        self.subject_nobs = np.bincount(self.codes, minlength=self.n_groups)
        self.subject_of_row = self.codes
        self.nobs = len(kept)
        self.n_all = n_all
        self.y = y if full else y[kept]
        self.center = center
        self.blocks = [_take(M, kept, full) for M in mats]
        # Infinite values would be refused by the library by their position in its order; name
        # the caller's row instead.
        for vals, cols in ((self.y[:, None], [yname]),) + tuple(
                (B, nm[i:]) for B, nm, i in zip(self.blocks, names, self.intercepts)):
            if vals.shape[1] and np.isinf(vals).any():
                i, j = np.argwhere(np.isinf(vals))[0]
                raise ValueError(f"{cols[j]} is not finite in row {index[self.rows[i]]!r}")
        self.stats = []
        for B in self.blocks:
            stats = None
            if center and B.shape[1]:
                mean = B.mean(axis=0)
                sd = B.std(axis=0, ddof=1) if B.shape[0] > 1 else np.full(B.shape[1], np.nan)
                stats = (mean, sd)
            self.stats.append(stats)

    def linear(self, block, coef, mats=None):
        """M'coef per row of design block 0 (mean), 1 (BS), 2 (WS) or 3 (effects) as fitted (intercept
        column and standardization included), for the fitted rows or for mats (new data, the
        same layout as blocks). coef may cover the first columns only (model 1 uses the WS
        design's first column)."""
        M = self.blocks[block] if mats is None else mats[block]
        coef = np.asarray(coef, dtype=float)
        const = 0.0
        if self.intercepts[block] and len(coef):
            const, coef = coef[0], coef[1:]
        k = len(coef)
        M = M[:, :k]
        stats = self.stats[block]
        if stats is not None and k:
            mean, sd = stats[0][:k], stats[1][:k]
            use = sd > 0
            scaled = np.where(use, coef / np.where(use, sd, 1.0), coef)
            const = const - float(np.sum(np.where(use, mean * scaled, 0.0)))
            coef = scaled
        out = M @ coef if k else np.zeros(M.shape[0])
        return out + const

    def to_data_order(self, values, name):
        """A Series over the caller's rows: values (fit order) where kept, NaN where dropped."""
        out = np.full(self.n_all, np.nan)
        out[self.rows] = values
        return pd.Series(out, index=self.index, name=name)

    def new_design(self, newdata):
        """The design blocks of new data (the layout of blocks) and its index."""
        *mats, index = self.recipe.build(newdata)
        return [np.asarray(M, dtype=float) for M in mats], index

    def subjects_of(self, labels):
        """Subject numbers (fit order) of labels, -1 for subjects not in the fit."""
        return self.group_labels.get_indexer(pd.Index(labels))


# -- column-name messages ----------------------------------------------------------------------------

_RANK_BLOCKS = {"mean": 0, "BS variance": 1, "WS variance": 2, "random effects": 3}
_RANK = re.compile(r"^(mean|BS variance|WS variance|random effects) model: (.*)$", re.S)
_COLUMN_NUMBERS = re.compile(r"\bcolumns? (\d+(?:(?:, | and )\d+)*)")


def name_columns(message, names):
    """The library's refusal of a design block that is not of full rank, e.g. "mean model:
    column 3 is a linear combination of columns 1, 2", with the columns' names added:
    "mean model: column 3 (female2) is a linear combination of columns 1 (Intercept),
    2 (female)". names: the three blocks' column names as fitted. Other messages unchanged."""
    m = _RANK.match(message)
    if not m:
        return message
    cols = names[_RANK_BLOCKS[m.group(1)]]

    def label(num):
        k = int(num)
        return f"{k} ({cols[k - 1]})" if 1 <= k <= len(cols) else num

    def one(mm):
        word = mm.group(0).split(" ", 1)[0]
        return word + " " + re.sub(r"\d+", lambda d: label(d.group(0)), mm.group(1))

    return f"{m.group(1)} model: " + _COLUMN_NUMBERS.sub(one, m.group(2))


# -- the call ---------------------------------------------------------------------------------

def _run(design, settings, *, verbose, callback):
    def progress(info):
        if verbose:
            print(info.line(), flush=True)
        return bool(callback(info)) if callback is not None else False

    d = design
    names = (d.xnames, d.unames, d.wnames, d.znames)
    labels = [c for nm, flag in zip(names, d.intercepts) for c in nm[flag:]]
    try:
        raw = _capi.fit(d.y, d.codes + 1, *d.blocks, intercepts=d.intercepts, labels=labels,
                        progress=progress if (verbose or callback) else None, **settings)
    except ValueError as e:
        raise ValueError(name_columns(str(e), names)) from None
    if raw["nsubj"] != d.n_groups or raw["n"] != d.nobs:
        raise RuntimeError("the library found other subjects than the data hold")
    for line in raw["warning_text"].splitlines():
        if line.strip():
            warnings.warn(line, DataWarning, stacklevel=3)
    models = {}
    for m in raw["models"]:
        if m["status"] == _capi.ZM_NOT_FITTED or m["estimates"] is None:
            continue
        models[m["model"]] = ModelResults(m, d, settings["ncov"], settings, raw["handle"])
    for k, m in sorted(models.items()):
        if m.converged:
            continue
        text = m.note or f"{TITLES[k]}: {m.status}"
        category = BoundaryWarning if m.status_code == _capi.ZM_BOUNDARY else ConvergenceWarning
        warnings.warn(text, category, stacklevel=3)
    return Fit(models, d, settings, threads=raw["threads"], warnings=raw["warning_text"])


class _FormulaRecipe:
    """How the design of new data is built: patsy's design information of the three formulas
    (with the levels of categorical terms and the state of stateful transforms as fitted). A
    pickle keeps the formulas and the fitting data's columns they use instead (patsy's objects
    do not pickle); the design information is rebuilt from them when new data come."""

    def __init__(self, formulas, infos, columns, env, nrows, intercepts):
        self.formulas = formulas
        self.intercepts = intercepts
        self.nrows = nrows
        self.infos = infos
        self.columns = columns
        self.env = env

    def __getstate__(self):
        state = dict(self.__dict__)
        state["infos"] = state["env"] = None
        return state

    def _rebuild(self):
        import patsy
        env = patsy.EvalEnvironment([{"np": np, "numpy": np}])
        frame = pd.DataFrame(self.columns, index=pd.RangeIndex(self.nrows))
        try:
            self.infos = tuple(patsy.dmatrix(f, frame, NA_action=_keep_na(), eval_env=env)
                               .design_info for f in self.formulas)
        except Exception as e:
            raise ValueError("predict(newdata) on unpickled results: the formulas' terms cannot "
                             f"be rebuilt ({e}); names of the fitting session (functions, "
                             "variables) are not kept in a pickle") from None

    def build(self, newdata):
        import patsy
        if self.infos is None:
            self._rebuild()
        newdata = pd.DataFrame(newdata)
        frame = pd.DataFrame({c: _column(newdata[c]) for c in newdata.columns},
                             index=newdata.index)
        try:
            mats = patsy.build_design_matrices(self.infos, frame, NA_action=_keep_na())
        except patsy.PatsyError as e:
            raise ValueError(f"newdata: {e}") from None
        return (*(np.asarray(m)[:, flag:] for m, flag in zip(mats, self.intercepts)),
                newdata.index)


_KEEP_NA = None


def _keep_na():
    """patsy's missing-value handling switched off: NaN stays in the matrices (rows with one are
    dropped once, over all three designs), and no row is copied on the way."""
    global _KEEP_NA
    if _KEEP_NA is None:
        import patsy

        class KeepNA(patsy.NAAction):
            def handle_NA(self, values, is_NA, origins):
                return values
        _KEEP_NA = KeepNA(NA_types=[])
    return _KEEP_NA


def fit(formula, data, groups=None, bs="1", ws="1", ncov=1, nq=11, adaptive=True, conv=1e-5,
        maxit=200, threads=None, verbose=False, center=False, callback=None, re_formula="1",
        rotate=False, **unknown):
    """Fit the three mixed-effects location scale models with patsy formulas.

    Parameters
    ----------
    formula : str
        The mean model, "outcome ~ terms" (patsy: categorical C(), interactions, transforms;
        an intercept unless "- 1" or "0 +"). The subjects are given by groups, not by an
        lme4-style "(1 | id)" term, which is refused.
    data : pandas.DataFrame
        pandas' nullable columns (Int64, Float64, boolean) are taken as numbers, pd.NA as a
        missing value; a nullable boolean enters as a 0/1 number.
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
        Worker threads, 1..4096; None: the library default (ZELMORAN_THREADS, else 1).
    verbose : bool
        Print one line per likelihood pass.
    center : bool
        Standardize the covariate columns (mean 0, SD 1) before fitting; estimates then refer
        to the standardized columns.
    callback : callable or None
        Called with a PassInfo after each pass; a true return stops the fit (the current model
        gets status "stopped", later models are not fitted).
    re_formula : str
        The random location effects (statsmodels' word): "1" the random intercept (default),
        "1 + time" (or "time") a random intercept and a random slope of time, correlated,
        "0 + time" a random slope without a random intercept; up to three effects. The first
        effect's BS variance follows the bs model, each further one has a log variance of its
        own ("bs:var(time)") and each pair a correlation parameter ("bs:cor(Intercept,time)").
    rotate : bool
        With one random location effect: the quadrature rule rotated by each subject's
        posterior covariance (always so with several effects).

    Whole-number settings are refused (ValueError) when they are not whole numbers or lie
    beyond their range. Rows with a missing value in any variable used (or in groups) are
    dropped. Ctrl-C stops the fit at the end of the current pass and raises KeyboardInterrupt.

    Returns
    -------
    Fit
        Issues a ConvergenceWarning (BoundaryWarning for a fit at a boundary) with the
        library's note for every model that did not converge cleanly, and a DataWarning for
        every warning of the library about the data; raises ValueError with the library's
        message (column names added) when it refuses the input.
    """
    import patsy

    if unknown:
        _unknown_argument("fit", FIT_ARGUMENTS, unknown)
    settings = check_settings(nq, adaptive, conv, maxit, ncov, center, threads, rotate)
    re_rhs = check_re_formula(re_formula)
    if not isinstance(data, pd.DataFrame):
        data = pd.DataFrame(data)
    for what, f in (("formula", formula), ("bs", bs), ("ws", ws)):
        _refuse_bars(f, what)
    g, group_name = _groups_of(groups, data, len(data))
    _outcome_check(formula, data)
    formulas = [_rhs(str(formula).split("~", 1)[1]) if "~" in str(formula) else _rhs(formula),
                _rhs(bs), _rhs(ws), re_rhs]
    used = _names_in(" ".join([str(formula)] + formulas[1:]), data.columns)
    cols = {c: _column(data[c]) for c in used}
    env = patsy.EvalEnvironment.capture(1)  # names in formulas resolve where fit was called

    rows_only = pd.DataFrame(index=pd.RangeIndex(len(data)))

    def source(f):
        # patsy counts rows from the terms' values, or from a DataFrame when no term has any.
        return cols if _names_in(f, cols) else rows_only

    try:
        ymat, X = patsy.dmatrices(formula, source(str(formula)), NA_action=_keep_na(),
                                  eval_env=env)
    except patsy.PatsyError as e:
        raise ValueError(f"formula {formula!r}: {e}") from None
    if ymat.shape[1] != 1:
        names = ymat.design_info.column_names
        raise ValueError(f"formula {formula!r}: the outcome has {len(names)} columns "
                         f"({', '.join(names)}); one numeric outcome is needed")
    try:
        U = patsy.dmatrix(formulas[1], source(formulas[1]), NA_action=_keep_na(), eval_env=env)
        W = patsy.dmatrix(formulas[2], source(formulas[2]), NA_action=_keep_na(), eval_env=env)
    except patsy.PatsyError as e:
        raise ValueError(f"variance formula: {e}") from None
    try:
        Z = patsy.dmatrix(formulas[3], source(formulas[3]), NA_action=_keep_na(), eval_env=env)
    except patsy.PatsyError as e:
        raise ValueError(f"re_formula {re_formula!r}: {e}") from None
    check_effects(f"re_formula = {re_formula!r}", Z.design_info.column_names)
    infos = (X.design_info, U.design_info, W.design_info, Z.design_info)
    # patsy's intercept column (always first) is left to the library, which adds it.
    ints = tuple(int(i.column_names[:1] == ["Intercept"] and i.term_names[:1] == ["Intercept"])
                 for i in infos)
    rhs_cols = {c: cols[c] for c in _names_in(" ".join(formulas), data.columns)}
    recipe = _FormulaRecipe(formulas, infos, rhs_cols, env, len(data), ints)
    names = tuple(list(i.column_names) for i in infos)
    y = np.asarray(ymat, dtype=float)[:, 0]
    mats = [np.asarray(M)[:, flag:] for M, flag in zip((X, U, W, Z), ints)]
    yname = ymat.design_info.column_names[0]
    del X, U, W, Z
    design = _Design(y, mats, g, data.index, names, yname, settings["center"], ints, recipe,
                     group_name)
    del mats, y, ymat  # the design holds its own copies in the library's layout
    return _run(design, settings, verbose=verbose, callback=callback)


def _floats(a, what):
    """a as float64 (pd.NA and None as NaN), ValueError naming what when it is not numeric."""
    try:
        if isinstance(a, (pd.Series, pd.DataFrame)):
            return a.to_numpy(dtype=float, na_value=np.nan)
        return np.asarray(a, dtype=float)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{what} is not numeric ({e})") from None


def _as_matrix(M, n, prefix):
    if M is None:
        return np.empty((n, 0)), []
    if isinstance(M, pd.Series):
        M = M.to_frame()
    if isinstance(M, pd.DataFrame):
        names = [str(c) for c in M.columns]
        M = _floats(M, prefix.upper())
    else:
        M = _floats(M, prefix.upper())
        if M.ndim == 1:
            M = M[:, None]
        names = [f"{prefix}{j + 1}" for j in range(M.shape[1])] if M.ndim == 2 else []
    if M.ndim != 2 or M.shape[0] != n:
        raise ValueError(f"{prefix.upper()}: one row per observation needed ({n} rows)")
    return M, names


class _ArraysRecipe:
    """How fit_arrays builds the design of new data: by the column names of X, U and W."""

    def __init__(self, names, intercepts):
        self.names = names
        self.intercepts = intercepts

    def build(self, newdata):
        newdata = pd.DataFrame(newdata)
        out = []
        for nm, flag in zip(self.names, self.intercepts):
            cols = nm[1:] if flag else nm
            missing = [c for c in cols if c not in newdata.columns]
            if missing:
                raise ValueError(f"newdata lacks the columns {missing}")
            out.append(_floats(newdata[cols], "newdata").reshape(len(newdata), len(cols)))
        return (*out, newdata.index)


def fit_arrays(y, X=None, U=None, W=None, groups=None, *, Z=None, intercept=True,
               re_formula="1", ncov=1, nq=11, adaptive=True, conv=1e-5, maxit=200, threads=None,
               verbose=False, center=False, callback=None, rotate=False):
    """Fit the three models to arrays.

    y : array (n) or one-column frame; X, U, W : arrays or DataFrames (n x k) of the
    covariates of the mean, BS variance and WS variance models, or None for none (column names
    come from DataFrames, else x1.., u1.., w1..); Z : the columns of the random slopes (z1..),
    None for none; groups : one subject label per row. intercept: True puts an intercept column
    first in all three models, or a tuple of three booleans, one per model, or of four, the
    fourth for the random intercept (else always there). re_formula must be "1" (the random
    effects are the random intercept and the columns of Z). Rows with a NaN (or pd.NA) are
    dropped. The other arguments and the result are those of fit(). predict(newdata) then takes
    a DataFrame with the column names of X, U, W and Z.
    """
    settings = check_settings(nq, adaptive, conv, maxit, ncov, center, threads, rotate)
    if check_re_formula(re_formula).replace(" ", "") != "~1":
        raise ValueError(f"re_formula = {re_formula!r}: fit_arrays takes the random slopes as "
                         "the columns of Z (re_formula \"1\")")
    yname = "y"
    if isinstance(y, pd.DataFrame):
        if y.shape[1] != 1:
            raise ValueError(f"y has {y.shape[1]} columns ({', '.join(map(str, y.columns))}); "
                             "one outcome column is needed")
        y = y.iloc[:, 0]
    if isinstance(y, pd.Series) and y.name is not None:
        yname = str(y.name)
    index = y.index if isinstance(y, pd.Series) else None
    yv = _floats(y, "y")
    if yv.ndim == 2 and yv.shape[1] == 1:
        yv = yv[:, 0]
    if yv.ndim != 1:
        raise ValueError(f"y has shape {yv.shape}; one outcome column is needed")
    n = len(yv)
    if groups is None:
        raise ValueError("groups is missing: one subject label per observation is needed")
    g, _ = _groups_of(groups, None, n)
    ints = (intercept,) * 3 if isinstance(intercept, (bool, int, np.bool_)) else tuple(intercept)
    if len(ints) not in (3, 4):
        raise ValueError("intercept: a boolean or three or four of them")
    ints = tuple(int(bool(i)) for i in ints) + (1,) * (4 - len(ints))
    raw, names = [], []
    for M, prefix, flag in zip((X, U, W, Z), ("x", "u", "w", "z"), ints):
        M, nm = _as_matrix(M, n, prefix)
        raw.append(M)
        names.append((["Intercept"] if flag else []) + nm)
    check_effects("the random intercept and Z" if ints[3] else "Z", names[3])
    index = index if index is not None else pd.RangeIndex(n)
    design = _Design(yv, raw, g, index, tuple(names), yname, settings["center"], ints,
                     _ArraysRecipe(tuple(names), ints))
    return _run(design, settings, verbose=verbose, callback=callback)
