"""Result objects: one ModelResults per fitted model, and the Fit that holds them."""

import math
import warnings
from collections import namedtuple
from statistics import NormalDist

import numpy as np
import pandas as pd

TITLES = {1: "model 1 (no scale parameters)", 2: "model 2 (WS variance covariates)",
          3: "model 3 (random scale)"}
_DBL_MAX = np.finfo(float).max
_DBL_MIN = np.finfo(float).tiny


def _variance(logv):
    """exp of a log-variance with the engine's guards: capped at the largest double, at least the
    smallest normal double."""
    logv = np.asarray(logv, dtype=float)
    with np.errstate(over="ignore"):
        v = np.where(logv >= math.log(_DBL_MAX), _DBL_MAX, np.exp(logv))
    return np.maximum(v, _DBL_MIN)


def _norm_sf2(z):
    """Two-sided normal p-value of z."""
    z = np.abs(np.asarray(z, dtype=float))
    return np.array([math.erfc(v / math.sqrt(2.0)) if np.isfinite(v) else (0.0 if v > 0 else np.nan)
                     for v in np.atleast_1d(z)]).reshape(z.shape)


def chi2_sf(x, df):
    """Upper tail probability of a chi-square variable with integer df at x (closed forms)."""
    if not (df >= 1 and float(df).is_integer()):
        raise ValueError("df must be a positive integer")
    if not np.isfinite(x):
        return 0.0 if x > 0 else float("nan")
    if x <= 0:
        return 1.0
    df = int(df)
    half = x / 2.0
    if df % 2 == 0:
        term, total = 1.0, 1.0
        for i in range(1, df // 2):
            term *= half / i
            total += term
        return min(1.0, math.exp(-half) * total)
    total = math.erfc(math.sqrt(half))
    if df > 1:
        term = math.sqrt(2.0 * x / math.pi) * math.exp(-half)
        acc = term
        for i in range(2, (df + 1) // 2):
            term *= x / (2 * i - 1)
            acc += term
        total += acc
    return min(1.0, total)


def corr_factor(q, eta):
    """The lower Cholesky factor C (q x q) of the location effects' correlation matrix from the
    correlation parameters eta (row-wise (2,1), (3,1), (3,2)): row k is v_k / |v_k| with
    v_k = (eta_k1, ..., eta_k,k-1, 1), so C C' has unit diagonal."""
    C = np.eye(q)
    e = 0
    for k in range(1, q):
        v = np.append(np.asarray(eta[e:e + k], dtype=float), 1.0)
        C[k, :k + 1] = v / math.sqrt(float(v @ v))
        e += k
    return C


class Summary:
    """A text table of a fitted model; print it or call as_text()."""

    def __init__(self, text):
        self._text = text

    def as_text(self):
        """The table as a string."""
        return self._text

    def __str__(self):
        return self._text

    def __repr__(self):
        return self._text


def mixture_pvalue(lr, k):
    """p-value of the likelihood-ratio statistic lr for adding a random effect's SD (on the
    boundary 0 under the null) and k other parameters: 0.5 P(chi2_k > lr) + 0.5 P(chi2_{k+1} >
    lr), where chi2_0 is 0 (its tail is 1 below 0, else 0)."""
    first = (1.0 if lr < 0 else 0.0) if k == 0 else chi2_sf(lr, k)
    return 0.5 * first + 0.5 * chi2_sf(lr, k + 1)


QuadCheck = namedtuple("QuadCheck", ["nq", "deviance_change"])
QuadCheck.__doc__ = ("The quadrature check of a converged model 3 (adaptive quadrature): the "
                     "points per dimension of the check and its deviance minus the model's, both "
                     "at the final estimates.")


class PredictionWarning(UserWarning):
    """predict() gave population-level values where subject-level ones were asked for: rows of
    subjects not in the fit, or new data without a subject column."""


SD_FOOTNOTE = ("scale:sd: no z test (under the null the SD lies on the boundary 0);\n"
               "compare() tests model 3 against model 2 by the boundary LR test (mixture)")


def _table(heads, rows, aligns):
    """Lines of a text table: each column as wide as its widest cell, two spaces between."""
    widths = [max([len(h)] + [len(r[j]) for r in rows]) for j, h in enumerate(heads)]

    def line(cells):
        return "  ".join(f"{c:<{w}}" if a == "<" else f"{c:>{w}}"
                         for c, w, a in zip(cells, widths, aligns)).rstrip()
    return [line(heads)] + [line(r) for r in rows]


class ModelResults:
    """The results of one of the three models.

    Attributes
    ----------
    model : int
        1 (no scale parameters), 2 (WS variance covariates) or 3 (random scale).
    params, bse, zvalues (tvalues), pvalues : pandas.Series
        Estimates, standard errors, z-values and two-sided normal p-values, named
        "mean:<column>" (mean model, beta), "bs:<column>" (log BS variance, alpha),
        "ws:<column>" (log WS variance, tau) and, in model 3, "scale:loc" (and "scale:loc2" with
        ncov=2; the effects of the standardized random location on the log WS variance) and
        "scale:sd" (SD of the random scale effect), <column> the design column's name as patsy
        gives it, "Intercept" for the intercept. Standard errors are NaN where the sampling
        variance is not positive; the z and p of "scale:sd" are NaN (no valid z test: see
        Fit.compare).
    fe_params : pandas.Series
        The mean model's coefficients by column name (statsmodels' fe_params).
    cov_re : pandas.DataFrame
        1 x 1: the BS variance of the random location, exp(bs:Intercept) (with BS covariates:
        at covariate values 0).
    scale : float
        The WS variance exp(ws:Intercept) (with WS covariates: at covariate values 0).
    llf, deviance, aic, bic : float
        Log-likelihood, -2 llf, -2 llf + 2 k and -2 llf + k log(nobs) (k = number of
        parameters, nobs observations, as statsmodels and lme4 count; the program's report
        prints its own criteria).
    nobs, n_groups, k : int
        Observations used, subjects, parameters.
    converged : bool
        True only for the status "converged".
    status : str
        The library's text for the model's status, e.g. "converged", "converged at a boundary",
        "iteration limit reached".
    status_code : int
    note : str
        The library's note on a model that did not converge cleanly, with what to try; "" else.
    quadcheck : QuadCheck or None
        The quadrature check of model 3 (nq, deviance_change), None when none was made.
    n_passes : int
        Likelihood passes made, the final one included.
    ridge, maxder : float
        Ridge in force at the end, largest absolute first derivative of the final pass.
    random_effects : pandas.DataFrame
        ranef() (random effects on the outcome scale).
    resid : pandas.Series
        Response residuals y - fitted value (subject level), in the data's order (the data's
        index), NaN for dropped rows.
    resid_pearson : pandas.Series
        The library's standardized residuals, same layout.
    fittedvalues : pandas.Series
        Subject-level means (the library's): x'beta + z' D C m at the EB means m of the
        standardized random location effects (with one random intercept x'beta + sigma_b m),
        same layout.
    n_effects : int
        q, the number of random location effects; effect_names their names ("Intercept",
        then the re_formula's columns).
    cov_re, re_sd, re_cor, re_cor_se, re_cov() :
        The random location effects' covariance matrix (statsmodels' cov_re), their SDs,
        correlations and the correlations' delta-method standard errors (the library's), and
        re_cov(), R's VarCorr: variances and SDs of the effects, the residual and the scale.
    """

    def __init__(self, raw, design, ncov, settings, handle=None):
        self._design = design
        self._handle = handle
        self._settings = dict(settings)
        self.model = raw["model"]
        self.ncov = ncov
        self.status_code = int(raw["status"])
        self.status = raw["status_text"]
        self.note = raw.get("note", "")
        self.converged = self.status_code == 0
        nqc = int(raw.get("nqcheck", 0))
        self.quadcheck = QuadCheck(nqc, float(raw["devcheck"])) if nqc > 0 else None
        self.n_passes = int(raw["passes"])
        self.llf = float(raw["loglik"])
        self.deviance = float(raw["deviance"])
        self.ridge = float(raw["ridge"])
        self.maxder = float(raw["maxder"])
        self.nobs = design.nobs
        self.n_groups = design.n_groups
        p, s, ns = raw["p"], raw["s"], raw["ns"]
        q, ncorr = raw["q"], raw["ncorr"]
        r = raw["nalpha"] - q + 1  # the library's r counts the whole BS block
        self._sizes = (p, r, s, ns)
        self._layout = {"p": p, "r": r, "q": q, "ncorr": ncorr, "s": s, "ns": ns}
        self.n_effects = q
        self.effect_names = list(design.znames)
        names = raw["names"]
        if len(names) != raw["npar"] or len(self.effect_names) != q:
            raise RuntimeError("the library returned an unexpected number of parameters")
        self.k = raw["npar"]
        self.params = pd.Series(raw["estimates"], index=names, name="params")
        self.bse = pd.Series(raw["se"], index=names, name="bse")
        with np.errstate(divide="ignore", invalid="ignore"):
            z = self.params.values / self.bse.values
        z[[n == "scale:sd" for n in names]] = np.nan
        self.zvalues = pd.Series(z, index=names, name="zvalues")
        self.pvalues = pd.Series(_norm_sf2(z), index=names, name="pvalues")
        self._vcov = raw["vcov"]
        self.aic = self.deviance + 2.0 * self.k
        self.bic = self.deviance + self.k * math.log(self.nobs)
        self._eb_mean, self._eb_var = raw["eb_mean"], raw["eb_var"]
        self._resid_pearson = raw["resid"]
        self._fitted_lib, self._ws_var_lib = raw["fitted"], raw["ws_var"]
        self._re_sd, self._re_cor, self._re_cor_se = raw["re_sd"], raw["re_cor"], raw["re_cor_se"]
        self._cache = {}

    # -- statsmodels' names
    tvalues = property(lambda self: self.zvalues.rename("tvalues"),
                       doc="z-values under statsmodels' name.")

    @property
    def fe_params(self):
        """The mean model's coefficients by design column name."""
        beta = self.params.iloc[:self._sizes[0]]
        return pd.Series(beta.values, index=self._design.xnames[:self._sizes[0]],
                         name="fe_params")

    @property
    def cov_re(self):
        """The covariance matrix of the random location effects (q x q, statsmodels' cov_re) at
        BS covariate values 0: D R D with D = diag(exp(bs:Intercept / 2), exp(bs:var(.) / 2),
        ...) and R their correlation matrix; rows and columns "Group" (the random intercept)
        and the slopes' columns."""
        alpha0 = self.params["bs:Intercept"] if "bs:Intercept" in self.params else 0.0
        v = np.concatenate([[float(_variance(alpha0))], _variance(self._revar())])
        labels = ["Group" if c == "Intercept" else c for c in self.effect_names]
        cov = self._correlation() * np.sqrt(np.outer(v, v))
        np.fill_diagonal(cov, v)
        return pd.DataFrame(cov, index=labels, columns=labels)

    def _correlation(self):
        """The correlation matrix of the location effects (q x q): the library's correlations."""
        q = self.n_effects
        R = np.eye(q)
        if q > 1:
            R[np.tril_indices(q, -1)] = self._re_cor
            R.T[np.tril_indices(q, -1)] = self._re_cor
        return R

    @property
    def re_sd(self):
        """The SDs of the random location effects (the library's: the first at the mean of the
        BS covariates, the others exp(bs:var(.) / 2)), by effect name."""
        return pd.Series(self._re_sd, index=self.effect_names, name="re_sd")

    @property
    def re_cor(self):
        """The correlations of the random location effects (the library's; q x q DataFrame over
        the effect names; with a single effect 1 x 1)."""
        return pd.DataFrame(self._correlation(), index=self.effect_names,
                            columns=self.effect_names)

    @property
    def re_cor_se(self):
        """The delta-method standard errors of the correlations (the library's), as re_cor,
        NaN on the diagonal."""
        q = self.n_effects
        se = np.full((q, q), np.nan)
        if q > 1:
            se[np.tril_indices(q, -1)] = self._re_cor_se
            se.T[np.tril_indices(q, -1)] = self._re_cor_se
        return pd.DataFrame(se, index=self.effect_names, columns=self.effect_names)

    def re_cov(self):
        """The random effects' variances and SDs as R's VarCorr gives them: one row per location
        effect ("location", or "location:<effect>" with several; the first at the mean of the BS
        covariates), "residual" (the WS variance at the mean of the WS covariates) and in model 3
        "scale (log WS variance)" (the random-scale SD); columns variance and sd. re_cor and
        re_cor_se hold the correlations."""
        _, _, tau, spar = self._blocks()
        sd = self.re_sd.values
        ws = float(_variance(self._design.linear(2, tau).mean()))
        effects = (["location"] if self.n_effects == 1 else
                   ["location:" + c for c in self.effect_names])
        rows = effects + ["residual"]
        var = list(sd * sd) + [ws]
        if self.model == 3:
            rows.append("scale (log WS variance)")
            var.append(float(spar[-1]) ** 2)
        var = np.array(var)
        return pd.DataFrame({"variance": var, "sd": np.sqrt(var)}, index=pd.Index(rows, name="effect"))

    @property
    def scale(self):
        """The WS variance at WS covariate values 0."""
        tau0 = self.params["ws:Intercept"] if "ws:Intercept" in self.params else 0.0
        return float(_variance(tau0))

    # -- pieces of the linear predictors
    def _blocks(self):
        """beta, alpha (the first effect's BS variance model), tau and the scale parameters."""
        L = self._layout
        v = self.params.values
        p, r, s = L["p"], L["r"], L["s"]
        t = p + r + L["q"] - 1 + L["ncorr"]
        return v[:p], v[p:p + r], v[t:t + s], v[t + s:]

    def _revar(self):
        """The log variances of the further location effects."""
        L = self._layout
        at = L["p"] + L["r"]
        return self.params.values[at:at + L["q"] - 1]

    def _eta(self):
        """The correlation parameters (row-wise)."""
        L = self._layout
        at = L["p"] + L["r"] + L["q"] - 1
        return self.params.values[at:at + L["ncorr"]]

    def _scale_parts(self):
        """lambda (one per location effect), lambda2 and the random-scale SD; 0 where the model
        has none."""
        _, _, _, spar = self._blocks()
        q = self.n_effects
        lam, lam2, sd = np.zeros(q), 0.0, 0.0
        if len(spar):
            sd = float(spar[-1])
            if len(spar) >= q + 1:
                lam = np.asarray(spar[:q], dtype=float)
            if len(spar) == q + 2:
                lam2 = float(spar[q])
        return lam, lam2, sd

    def _posterior(self):
        """Per subject the posterior covariance of its latent values (nsubj x neb x neb) from
        the packed rows ((1,1), (2,1), (2,2), (3,1), ...)."""
        nsubj, neb = self._eb_mean.shape
        S = np.zeros((nsubj, neb, neb))
        rows, cols = np.tril_indices(neb)
        order = np.lexsort((cols, rows))
        rows, cols = rows[order], cols[order]
        S[:, rows, cols] = self._eb_var
        S[:, cols, rows] = self._eb_var
        return S

    def _subject_mean(self, values):
        d = self._design
        return np.bincount(d.subject_of_row, weights=values, minlength=d.n_groups) / d.subject_nobs

    def _ws_shift(self):
        """Per subject, the EB mean of the random shift of the log WS variance:
        lambda'm + lambda2 (m_1^2 + V_11) + sigma m_omega (0 where the model lacks a term)."""
        lam, lam2, sd = self._scale_parts()
        q = self.n_effects
        m = self._eb_mean[:, :q]
        shift = m @ lam + lam2 * (m[:, 0] ** 2 + self._eb_var[:, 0])
        if self._eb_mean.shape[1] > q:
            shift = shift + sd * self._eb_mean[:, q]
        return shift

    def ranef(self, standardized=False):
        """Per subject (index: the group labels), the empirical Bayes (posterior) means of the
        random effects and their posterior variances.

        Outcome scale (default): the location effects b = D C m (m the EB mean of the
        standardized effects theta, D = diag(sigma_b, exp(bs:var(.) / 2), ...), sigma_b the
        subject's BS SD, exp of half the mean over its observations of u'alpha, C the Cholesky
        factor of their correlation matrix), in units of y; model 3: "scale" = sigma * omega
        (units of the log WS variance; sigma = scale:sd). With one location effect the columns
        are "location" and "location_var" (its posterior variance), and in model 3 "scale",
        "scale_var" and "cov"; with several, "location:<effect>" per effect, then "scale", and
        the posterior covariances as "var:<a>" and "cov:<a>,<b>" (a, b the effects' names and
        "scale"). standardized=True: theta and omega themselves (the library's values).
        Always: "nobs", and "ws_shift", the EB mean of the subject's total random shift of the
        log WS variance (lambda'm + lambda2 (m_1^2 + V_11) + sigma m_omega, V the posterior
        covariance of theta; 0 without scale parameters), and "ws_sd" = exp((mean over the
        subject's observations of w'tau + ws_shift) / 2).
        """
        key = ("ranef", bool(standardized))
        if key in self._cache:
            return self._cache[key].copy()
        d = self._design
        _, alpha, tau, _ = self._blocks()
        _, _, sigma = self._scale_parts()
        q = self.n_effects
        nsubj, neb = self._eb_mean.shape
        S = self._posterior()
        if standardized:
            L = np.broadcast_to(np.eye(neb), (nsubj, neb, neb))
        else:
            sb = np.sqrt(_variance(self._subject_mean(d.linear(1, alpha))))
            dk = np.sqrt(_variance(self._revar()))
            C = corr_factor(q, self._eta())
            L = np.zeros((nsubj, neb, neb))
            L[:, :q, :q] = C[None, :, :]
            L[:, 0, :q] *= sb[:, None]
            L[:, 1:q, :q] *= dk[None, :, None]
            if neb > q:
                L[:, q, q] = sigma
        eff = np.einsum("ijk,ik->ij", L, self._eb_mean)
        cov = np.einsum("ijk,ikl,iml->ijm", L, S, L)
        re = {"nobs": d.subject_nobs}
        if q == 1:
            re["location"], re["location_var"] = eff[:, 0], cov[:, 0, 0]
            if neb == 2:
                re["scale"], re["scale_var"], re["cov"] = eff[:, 1], cov[:, 1, 1], cov[:, 1, 0]
        else:
            labels = list(self.effect_names) + (["scale"] if neb > q else [])
            for j, c in enumerate(self.effect_names):
                re["location:" + c] = eff[:, j]
            if neb > q:
                re["scale"] = eff[:, q]
            for a in range(neb):
                for b in range(a + 1):
                    key2 = f"var:{labels[a]}" if a == b else f"cov:{labels[b]},{labels[a]}"
                    re[key2] = cov[:, a, b]
        shift = self._ws_shift()
        re["ws_shift"] = shift
        re["ws_sd"] = np.exp((self._subject_mean(d.linear(2, tau)) + shift) / 2.0)
        out = pd.DataFrame(re, index=d.group_labels)
        out.index.name = "group"
        self._cache[key] = out
        return out.copy()

    random_effects = property(lambda self: self.ranef(),
                              doc="Random effects on the outcome scale (see ranef).")

    def _fitted(self):
        """Subject-level means in fit order: the library's."""
        return self._fitted_lib

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_handle"] = None  # the library's block stays with the session that fitted
        return state

    def _rows(self, mats, subj):
        """The means and WS variances of rows (mats: the design blocks of new data, None for the
        fitted rows) at their subjects' EB values (subj: subject numbers, -1 for none) or at the
        population level (subj None): the library's (zm_predict). Rows with a missing value
        give NaN."""
        d = self._design
        blocks = d.blocks if mats is None else mats
        n = blocks[0].shape[0]
        ok = np.ones(n, dtype=bool)
        for B in blocks:
            if B.shape[1]:
                ok &= ~np.isnan(B).any(axis=1)
        rows = np.flatnonzero(ok)
        part = [np.asarray(B, dtype=float)[rows] for B in blocks]
        level = 0 if subj is None else 1
        ids = np.zeros(len(rows), dtype=np.intc) if subj is None else np.asarray(subj)[rows] + 1
        mean, var = np.full(n, np.nan), np.full(n, np.nan)
        if len(rows):
            if self._handle is not None:
                mean[rows], var[rows] = self._handle.predict(self.model, *part, ids, level)
            else:
                mean[rows], var[rows] = self._host_rows(part, ids - 1)
        return mean, var

    def _host_rows(self, blocks, subj):
        """What zm_predict gives, computed here for results whose library block is gone (an
        unpickled fit): mean x'beta + z' D C m and WS variance exp(w'tau + lambda'm + lambda2
        m_1^2 + sigma m_omega) at the EB means m of each row's subject (subj >= 0), x'beta and
        exp(w'tau) for the others."""
        d = self._design
        beta, alpha, tau, _ = self._blocks()
        lam, lam2, sd = self._scale_parts()
        q = self.n_effects
        n = blocks[0].shape[0]
        known = subj >= 0
        m = np.zeros((n, self._eb_mean.shape[1]))
        m[known] = self._eb_mean[subj[known]]
        b = m[:, :q] @ corr_factor(q, self._eta()).T
        b[:, 0] *= np.sqrt(np.exp(d.linear(1, alpha, blocks)))
        b[:, 1:] *= np.sqrt(np.exp(self._revar()))[None, :]
        Z = np.column_stack([np.ones(n)] * d.intercepts[3] + [blocks[3][:, j]
                                                             for j in range(blocks[3].shape[1])])
        mean = d.linear(0, beta, blocks) + np.where(known, np.sum(Z * b, axis=1), 0.0)
        lws = d.linear(2, tau, blocks)
        if self.model == 3:
            shift = m[:, :q] @ lam + lam2 * m[:, 0] ** 2 + sd * m[:, q]
            lws = lws + np.where(known, shift, 0.0)
        return mean, np.exp(lws)

    @property
    def fittedvalues(self):
        """Subject-level means x'beta + sigma_b * theta, data order (NaN: dropped rows)."""
        return self._design.to_data_order(self._fitted(), "fittedvalues")

    @property
    def resid(self):
        """Response residuals y - subject-level mean, data order (NaN: dropped rows)."""
        d = self._design
        return d.to_data_order(d.y - self._fitted(), "resid")

    @property
    def resid_pearson(self):
        """The library's standardized residuals, data order (NaN: dropped rows)."""
        return self._design.to_data_order(self._resid_pearson, "resid_pearson")

    def cov_params(self):
        """Sampling covariance matrix of the estimates (inverse observed information), a
        DataFrame over the parameter names."""
        return pd.DataFrame(self._vcov.copy(), index=self.params.index, columns=self.params.index)

    def conf_int(self, alpha=0.05):
        """Wald confidence intervals at level 1 - alpha: DataFrame with columns "lower", "upper"."""
        if not 0 < alpha < 1:
            raise ValueError("alpha must lie strictly between 0 and 1")
        q = NormalDist().inv_cdf(1.0 - alpha / 2.0)
        return pd.DataFrame({"lower": self.params - q * self.bse, "upper": self.params + q * self.bse})

    def predict(self, newdata=None, kind="mean", level="subject", groups=None):
        """Predictions.

        kind "mean": the mean; "ws_var": the WS variance; "bs_var": the first random location
        effect's BS variance exp(u'alpha) (the same at both levels). The means and WS variances
        are the library's (zm_predict). level "subject" (default): for rows of a subject in the
        fit, the mean x'beta + z' D C m and the WS variance exp(w'tau + lambda'm + lambda2 m_1^2
        + sigma m_omega) at the subject's EB means m (with one random intercept x'beta +
        sigma_b m); for other rows the population values, with one PredictionWarning giving how
        many rows had unknown subjects. level "population": x'beta and exp(w'tau), a subject
        whose random effects are 0. Rows with a missing value give NaN. newdata: a DataFrame with the columns the model's
        formulas (fit) or design names (fit_arrays) use, and the subject column (the fit's
        groups column, or groups= a column name of newdata or one label per row); without one
        the predictions are population-level, with a PredictionWarning. None means the fitted
        data, returned in the data's order with NaN for dropped rows.
        """
        if kind not in ("mean", "bs_var", "ws_var"):
            raise ValueError('kind must be "mean", "ws_var" or "bs_var"')
        if level not in ("subject", "population"):
            raise ValueError('level must be "subject" or "population"')
        alpha = self._blocks()[1]
        d = self._design
        if newdata is None:
            if kind == "bs_var":
                out = _variance(d.linear(1, alpha))
            elif level == "subject":
                out = self._fitted_lib if kind == "mean" else self._ws_var_lib
            else:
                out = self._rows(None, None)[0 if kind == "mean" else 1]
            return d.to_data_order(out, kind)
        newdata = newdata if isinstance(newdata, pd.DataFrame) else pd.DataFrame(newdata)
        mats, index = d.new_design(newdata)
        if kind == "bs_var":
            return pd.Series(_variance(d.linear(1, alpha, mats)), index=index, name=kind)
        subj = None
        if level == "subject":
            subj = self._subjects_of_new(newdata, groups, len(index))
        out = self._rows(mats, subj)[0 if kind == "mean" else 1]
        return pd.Series(out, index=index, name=kind)

    def _subjects_of_new(self, newdata, groups, n):
        """Subject numbers of the rows of new data (-1: not in the fit), or None when the new
        data give no subjects (with a warning)."""
        d = self._design
        name = groups if groups is not None and np.ndim(groups) == 0 else d.group_name
        if groups is not None and np.ndim(groups) != 0:
            labels = pd.Series(groups.array if isinstance(groups, (pd.Series, pd.Index))
                               else list(groups))
            if len(labels) != n:
                raise ValueError(f"groups has {len(labels)} labels for {n} rows of newdata")
        elif name is not None and name in newdata.columns:
            labels = pd.Series(newdata[name].array)
        else:
            what = f"no column {name!r}" if name is not None else "no subject column"
            warnings.warn(f"newdata has {what} (give groups=): population-level predictions "
                          "for all rows", PredictionWarning, stacklevel=3)
            return None
        subj = d.subjects_of(labels)
        unknown = int((subj < 0).sum())
        if unknown:
            warnings.warn(f"{unknown} of {n} rows of newdata have subjects not in the fit: "
                          "population-level predictions for them", PredictionWarning,
                          stacklevel=3)
        return subj

    def summary(self, alpha=0.05):
        """A text table of the fit and its estimates, in the manner of statsmodels; every
        column as wide as its contents."""
        d, st = self._design, self._settings
        ci = self.conf_int(alpha)
        left = [("Dep. variable:", str(d.yname)), ("No. groups:", str(self.n_groups)),
                ("Status:", self.status), ("Passes:", str(self.n_passes)),
                ("Quadrature:", f"{st['nq']} {'adaptive' if st['adaptive'] else 'fixed'}")]
        right = [("No. observations:", str(self.nobs)), ("Log-likelihood:", f"{self.llf:.4f}"),
                 ("Deviance:", f"{self.deviance:.4f}"), ("AIC:", f"{self.aic:.4f}"),
                 ("BIC:", f"{self.bic:.4f}")]
        if self.quadcheck is not None:
            left.append(("Quad. check:", f"nq {self.quadcheck.nq}"))
            right.append(("Deviance change:", f"{self.quadcheck.deviance_change:.3g}"))
        head = _table(["", "", "", ""], [[a, b, c, e] for (a, b), (c, e) in zip(left, right)],
                      "<<<>")[1:]
        lo, hi = f"[{alpha / 2:g}", f"{1 - alpha / 2:g}]"
        rows = []
        for name in self.params.index:
            vals = (self.params[name], self.bse[name], self.zvalues[name], self.pvalues[name],
                    ci.loc[name, "lower"], ci.loc[name, "upper"])
            cells = [name] + [f"{v:{f}}" for v, f in zip(vals, (".4f", ".4f", ".3f", ".3f",
                                                                  ".4f", ".4f"))]
            if name == "scale:sd":
                cells[3] = cells[4] = "n/a"
            rows.append(cells)
        table = _table(["", "Coef.", "Std.Err.", "z", "P>|z|", lo, hi], rows, "<>>>>>>")
        width = max(78, max(len(l) for l in head + table))
        lines = ["Mixed-effects location scale regression: " + TITLES[self.model], "=" * width]
        lines += head + ["-" * width, table[0], "-" * width] + table[1:] + ["=" * width]
        lines.append("mean: mean model (beta); bs: log BS variance (alpha); ws: log WS variance (tau)")
        if self.n_effects > 1:
            lines.append("bs:var(.): log variance of a further random location effect; bs:cor(.,.): "
                         "its correlation parameter")
            sd, cor, se = self.re_sd, self.re_cor, self.re_cor_se
            rows = [[name, f"{sd[name]:.4f}", "", ""] for name in sd.index]
            q = self.n_effects
            for a in range(1, q):
                for b in range(a):
                    ea, eb = sd.index[a], sd.index[b]
                    rows.append([f"cor({eb},{ea})", "", f"{cor.iloc[a, b]:.4f}",
                                 f"{se.iloc[a, b]:.4f}"])
            lines.append("Random location effects (SD of the first at the mean of the BS covariates):")
            lines += ["  " + l for l in _table(["", "SD", "Corr.", "Std.Err."], rows, "<>>>")]
        if self.model == 3:
            lines.append("scale:loc: effect of the standardized random location on the log WS "
                         "variance;\nscale:sd: SD of the random scale effect")
            lines.append(SD_FOOTNOTE)
        if self.status_code == 6:
            lines.append(f"Warning: {self.status}.")
        elif not self.converged:
            lines.append(f"Warning: the fit did not converge ({self.status}); do not trust it.")
        if self.note:
            lines.append("Note: " + self.note)
        return Summary("\n".join(lines))

    def plot(self):
        """Diagnostic figure (needs matplotlib): the subjects' WS SD (ws_sd) against their
        location effect (outcome scale), standardized residuals against fitted values, and a
        normal quantile plot of the residuals. Returns the figure."""
        try:
            import matplotlib.pyplot as plt
        except ImportError as e:  # matplotlib is optional
            raise ImportError("plot() needs matplotlib, which is not installed") from e
        fig, axes = plt.subplots(1, 3, figsize=(13, 4))
        re = self.random_effects
        loc = "location" if self.n_effects == 1 else "location:" + self.effect_names[0]
        axes[0].scatter(re[loc], re["ws_sd"], s=10)
        axes[0].set_ylabel("WS SD of the subject (ws_sd)")
        axes[0].set_xlabel(f"{loc.replace(':', ' ')} effect (units of the outcome)")
        axes[0].set_title("Location and scale")
        fitted, resid = self.fittedvalues, self.resid_pearson
        ok = resid.notna()
        axes[1].scatter(fitted[ok], resid[ok], s=4, alpha=0.5)
        axes[1].axhline(0.0, color="grey", lw=0.8)
        axes[1].set_xlabel("fitted value")
        axes[1].set_ylabel("standardized residual")
        axes[1].set_title("Residuals")
        r = np.sort(resid[ok].values)
        q = [NormalDist().inv_cdf((i + 0.5) / len(r)) for i in range(len(r))]
        axes[2].scatter(q, r, s=4)
        axes[2].plot([q[0], q[-1]], [q[0], q[-1]], color="grey", lw=0.8)
        axes[2].set_xlabel("normal quantile")
        axes[2].set_ylabel("standardized residual")
        axes[2].set_title("Normal Q-Q")
        fig.suptitle(TITLES[self.model])
        fig.tight_layout()
        return fig

    def __repr__(self):
        return (f"<zelmoran {TITLES[self.model]}: {self.status}, llf={self.llf:.4f}, "
                f"k={self.k}, nobs={self.nobs}, n_groups={self.n_groups}>")


class Fit:
    """The three models fitted in turn to the same data (see zelmoran.fit).

    models : dict
        Model number -> ModelResults for every model fitted. Model 2 is absent when the WS
        variance model has a single column (it would repeat model 1); later models are absent
        when a fit was stopped.
    model1, model2, model3 : ModelResults or None
    final : ModelResults
        The last model fitted.
    nobs, n_groups : int
    dropped : int
        Rows left out for missing values.
    threads : int
        Threads the library's passes ran on.
    warnings : list of str
        The library's warnings about the data (each also issued as a DataWarning).
    """

    def __init__(self, models, design, settings, threads=None, warnings=""):
        self.models = models
        self._design = design
        self.settings = dict(settings)
        self.nobs = design.nobs
        self.n_groups = design.n_groups
        self.dropped = design.dropped
        self.threads = threads
        self.warnings = [l for l in warnings.splitlines() if l.strip()]

    model1 = property(lambda self: self.models.get(1), doc="Model 1, or None.")
    model2 = property(lambda self: self.models.get(2), doc="Model 2, or None.")
    model3 = property(lambda self: self.models.get(3), doc="Model 3, or None.")

    @property
    def final(self):
        """The last model fitted."""
        return self.models[max(self.models)]

    def __getitem__(self, k):
        """fit[k] is model k (KeyError when it was not fitted)."""
        return self.models[k]

    def compare(self):
        """Likelihood-ratio tests between the fitted models (each pair, the smaller first):
        DataFrame with llf of both, the statistic lr = 2 (llf_full - llf_restricted), df, the
        p-value, the test and the status of the pair ("converged", else the status of each model
        that did not converge cleanly). Model 3 against a smaller model adds the random scale,
        whose SD lies on the boundary 0 under the null: "boundary LR test (mixture)", p = 0.5
        P(chi2_k > lr) + 0.5 P(chi2_{k+1} > lr) with k = df - 1 (against model 2: k = ncov);
        other pairs: "LR test", the chi-square p-value with df."""
        rows, index = [], []
        ks = sorted(self.models)
        for i, a in enumerate(ks):
            for b in ks[i + 1:]:
                ma, mb = self.models[a], self.models[b]
                lr = 2.0 * (mb.llf - ma.llf)
                df = mb.k - ma.k
                if b == 3:
                    test, p = "boundary LR test (mixture)", mixture_pvalue(lr, df - 1)
                else:
                    test, p = "LR test", chi2_sf(lr, df) if df > 0 else float("nan")
                bad = [f"model {m.model}: {m.status}" for m in (ma, mb) if not m.converged]
                rows.append({"llf_restricted": ma.llf, "llf_full": mb.llf, "lr": lr, "df": df,
                             "pvalue": p, "test": test,
                             "status": "; ".join(bad) if bad else "converged"})
                index.append(f"{a} vs {b}")
        return pd.DataFrame(rows, index=pd.Index(index, name="models"),
                            columns=["llf_restricted", "llf_full", "lr", "df", "pvalue", "test",
                                     "status"])

    def to_frame(self):
        """All estimates in one long DataFrame indexed by (model, parameter), with columns
        estimate, bse, z, pvalue, lower, upper (95%) and the model's status."""
        parts = []
        for k in sorted(self.models):
            m = self.models[k]
            ci = m.conf_int()
            df = pd.DataFrame({"estimate": m.params, "bse": m.bse, "z": m.zvalues,
                               "pvalue": m.pvalues, "lower": ci["lower"], "upper": ci["upper"],
                               "status": m.status})
            df.index = pd.MultiIndex.from_product([[k], df.index], names=["model", "parameter"])
            parts.append(df)
        return pd.concat(parts)

    def summary(self):
        """The summaries of all fitted models and the likelihood-ratio tests."""
        text = "\n\n".join(str(self.models[k].summary()) for k in sorted(self.models))
        if len(self.models) > 1:
            text += "\n\nLikelihood-ratio tests\n" + self.compare().to_string(float_format="%.4f")
        return Summary(text)

    def plot(self, model=None):
        """The diagnostic figure of a model (default: the last fitted); needs matplotlib."""
        return (self.final if model is None else self.models[model]).plot()

    def __repr__(self):
        parts = ", ".join(f"{k}: {m.status}" for k, m in sorted(self.models.items()))
        return f"<zelmoran Fit nobs={self.nobs} n_groups={self.n_groups} models {{{parts}}}>"
