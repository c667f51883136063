"""Result objects: one ModelResults per fitted model, and the Fit that holds them."""

import math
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


def scale_names(ncov):
    """Names of model 3's scale parameters: the location effects on the WS variance, then the
    random-scale SD."""
    return {0: ["scale:sd"], 1: ["scale:loc", "scale:sd"],
            2: ["scale:loc", "scale:loc2", "scale:sd"]}[ncov]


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


class ModelResults:
    """The results of one of the three models.

    Attributes
    ----------
    model : int
        1 (no scale parameters), 2 (WS variance covariates) or 3 (random scale).
    params, bse, zvalues, pvalues : pandas.Series
        Estimates, standard errors, z-values and two-sided normal p-values, named
        "mean:<column>" (mean model, beta), "bs:<column>" (log BS variance, alpha),
        "ws:<column>" (log WS variance, tau) and, in model 3, "scale:loc" (and "scale:loc2" with
        ncov=2; the effects of the standardized random location on the log WS variance) and
        "scale:sd" (SD of the random scale effect). Standard errors are NaN where the sampling
        variance is not positive.
    llf, deviance, aic, bic : float
        Log-likelihood, -2 llf, -2 llf + 2 k and -2 llf + k log(n_groups) (k = number of
        parameters; the program prints the last two, multiplied by -1/2, as its criteria).
    nobs, n_groups, k : int
        Observations used, subjects, parameters.
    converged : bool
    status : str
        The library's text for the model's status, e.g. "converged".
    status_code : int
    n_passes : int
        Likelihood passes made, the final one included.
    ridge, maxder : float
        Ridge in force at the end, largest absolute first derivative of the final pass.
    random_effects : pandas.DataFrame
        Per subject (index: group labels): the empirical Bayes (posterior) mean of the
        standardized random location effect ("location") and its posterior variance
        ("location_var"); model 3 adds the standardized random scale effect ("scale"), its
        variance ("scale_var") and the posterior covariance ("cov"). "nobs" counts the subject's
        observations.
    resid : pandas.Series
        Standardized residuals in the data's order (the data's index), NaN for dropped rows.
    fittedvalues : pandas.Series
        Conditional means x'beta + sigma_b * location (EB), same layout as resid.
    """

    def __init__(self, raw, design, ncov, settings):
        self._design = design
        self._settings = settings
        self.model = raw["model"]
        self.ncov = ncov
        self.status_code = int(raw["status"])
        self.status = raw["status_text"]
        self.converged = self.status_code == 0
        self.n_passes = int(raw["passes"])
        self.llf = float(raw["loglik"])
        self.deviance = float(raw["deviance"])
        self.ridge = float(raw["ridge"])
        self.maxder = float(raw["maxder"])
        self.nobs = design.nobs
        self.n_groups = design.n_groups
        p, r, s, ns = raw["p"], raw["r"], raw["s"], raw["ns"]
        self._sizes = (p, r, s, ns)
        names = (["mean:" + c for c in design.xnames[:p]] + ["bs:" + c for c in design.unames[:r]]
                 + ["ws:" + c for c in design.wnames[:s]] + (scale_names(ncov) if ns else []))
        if len(names) != raw["npar"]:
            raise RuntimeError("the library returned an unexpected number of parameters")
        self.k = raw["npar"]
        self.params = pd.Series(raw["estimates"], index=names, name="params")
        self.bse = pd.Series(raw["se"], index=names, name="bse")
        with np.errstate(divide="ignore", invalid="ignore"):
            self.zvalues = pd.Series(self.params.values / self.bse.values, index=names,
                                     name="zvalues")
        self.pvalues = pd.Series(_norm_sf2(self.zvalues.values), index=names, name="pvalues")
        self._vcov = raw["vcov"]
        self.aic = self.deviance + 2.0 * self.k
        self.bic = self.deviance + self.k * math.log(self.n_groups)

        eb_mean, eb_var = raw["eb_mean"], raw["eb_var"]
        re = {"nobs": design.subject_nobs}
        re["location"] = eb_mean[:, 0]
        if raw["neb"] == 2:
            re["scale"] = eb_mean[:, 1]
            re["location_var"] = eb_var[:, 0]
            re["cov"] = eb_var[:, 1]
            re["scale_var"] = eb_var[:, 2]
        else:
            re["location_var"] = eb_var[:, 0]
        self.random_effects = pd.DataFrame(re, index=design.group_labels)
        self.random_effects.index.name = "group"

        self.resid = design.to_data_order(raw["resid"], "resid")
        self.fittedvalues = design.to_data_order(self._conditional_mean(), "fittedvalues")

    # -- pieces of the linear predictors
    def _blocks(self):
        p, r, s, ns = self._sizes
        v = self.params.values
        return v[:p], v[p:p + r], v[p + r:p + r + s], v[p + r + s:]

    def _conditional_mean(self):
        d = self._design
        beta, alpha, _, _ = self._blocks()
        loc = self.random_effects["location"].values[d.subject_of_row]
        return d.X[:, :len(beta)] @ beta + np.sqrt(_variance(d.U[:, :len(alpha)] @ alpha)) * loc

    def _ws_logvar_conditional(self):
        """Log WS variance of each used observation at the subject's EB means (fit order)."""
        d = self._design
        _, _, tau, spar = self._blocks()
        v = d.W[:, :len(tau)] @ tau
        if len(spar):
            t1 = self.random_effects["location"].values[d.subject_of_row]
            t2 = self.random_effects["scale"].values[d.subject_of_row]
            locs = [t1, t1 * t1][:len(spar) - 1]
            for coef, t in zip(spar[:-1], locs):
                v = v + coef * t
            v = v + spar[-1] * t2
        return v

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

    def predict(self, newdata=None, kind="mean"):
        """Population-level predictions for a subject whose random effects are 0.

        kind "mean": x'beta; "bs_var": the BS variance exp(u'alpha); "ws_var": the WS variance
        exp(w'tau) (model 1: the WS intercept term alone). newdata: a DataFrame with the columns
        the model's formulas (fit) or design names (fit_arrays) use; None means the fitted data,
        returned in the data's order with NaN for dropped rows.
        """
        if kind not in ("mean", "bs_var", "ws_var"):
            raise ValueError('kind must be "mean", "ws_var" or "bs_var"')
        beta, alpha, tau, _ = self._blocks()
        d = self._design
        if newdata is None:
            X, U, W = d.X, d.U, d.W
        else:
            X, U, W, index = d.new_design(newdata)
        if kind == "mean":
            out = X[:, :len(beta)] @ beta
        elif kind == "bs_var":
            out = _variance(U[:, :len(alpha)] @ alpha)
        else:
            out = _variance(W[:, :len(tau)] @ tau)
        if newdata is None:
            return d.to_data_order(out, kind)
        return pd.Series(out, index=index, name=kind)

    def summary(self, alpha=0.05):
        """A text table of the fit and its estimates, in the manner of statsmodels."""
        d, st = self._design, self._settings
        ci = self.conf_int(alpha)
        width = 78
        left = [("Dep. variable:", d.yname), ("No. groups:", str(self.n_groups)),
                ("Status:", self.status), ("Passes:", str(self.n_passes)),
                ("Quadrature:", f"{st['nq']} {'adaptive' if st['adaptive'] else 'fixed'}")]
        right = [("No. observations:", str(self.nobs)), ("Log-likelihood:", f"{self.llf:.4f}"),
                 ("Deviance:", f"{self.deviance:.4f}"), ("AIC:", f"{self.aic:.4f}"),
                 ("BIC:", f"{self.bic:.4f}")]
        lines = ["Mixed-effects location scale regression: " + TITLES[self.model],
                 "=" * width]
        for (a, b), (c, e) in zip(left, right):
            lines.append(f"{a:<16}{b:<23}{c:<20}{e:>19}")
        lo, hi = f"[{alpha / 2:g}", f"{1 - alpha / 2:g}]"
        lines.append("-" * width)
        namew = max(12, max(len(n) for n in self.params.index))
        numw = (width - namew) // 6
        lines.append(" " * namew + "".join(f"{h:>{numw}}" for h in
                                           ("Coef.", "Std.Err.", "z", "P>|z|", lo, hi)))
        lines.append("-" * width)
        for name in self.params.index:
            vals = (self.params[name], self.bse[name], self.zvalues[name], self.pvalues[name],
                    ci.loc[name, "lower"], ci.loc[name, "upper"])
            fmt = [".4f", ".4f", ".3f", ".3f", ".4f", ".4f"]
            lines.append(f"{name:<{namew}}" + "".join(f"{v:>{numw}{f}}" for v, f in zip(vals, fmt)))
        lines.append("=" * width)
        lines.append("mean: mean model (beta); bs: log BS variance (alpha); ws: log WS variance (tau)")
        if self.model == 3:
            lines.append("scale:loc: effect of the standardized random location on the log WS "
                         "variance;\nscale:sd: SD of the random scale effect")
        if not self.converged:
            lines.append(f"Warning: the fit did not converge ({self.status}); do not trust it.")
        return Summary("\n".join(lines))

    def plot(self):
        """Diagnostic figure (needs matplotlib): EB location against EB scale (model 3; EB
        location against its posterior SD otherwise), standardized residuals against fitted
        values, and a normal quantile plot of the residuals. Returns the figure."""
        try:
            import matplotlib.pyplot as plt
        except ImportError as e:  # matplotlib is optional
            raise ImportError("plot() needs matplotlib, which is not installed") from e
        fig, axes = plt.subplots(1, 3, figsize=(13, 4))
        re = self.random_effects
        if "scale" in re:
            axes[0].scatter(re["location"], re["scale"], s=10)
            axes[0].set_ylabel("EB scale (standardized)")
        else:
            axes[0].scatter(re["location"], np.sqrt(re["location_var"]), s=10)
            axes[0].set_ylabel("posterior SD of location")
        axes[0].set_xlabel("EB location (standardized)")
        axes[0].set_title("Random effects")
        ok = self.resid.notna()
        axes[1].scatter(self.fittedvalues[ok], self.resid[ok], s=4, alpha=0.5)
        axes[1].axhline(0.0, color="grey", lw=0.8)
        axes[1].set_xlabel("fitted value")
        axes[1].set_ylabel("standardized residual")
        axes[1].set_title("Residuals")
        r = np.sort(self.resid[ok].values)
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
    """

    def __init__(self, models, design, settings):
        self.models = models
        self._design = design
        self.settings = dict(settings)
        self.nobs = design.nobs
        self.n_groups = design.n_groups
        self.dropped = design.dropped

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
        DataFrame with llf of both, the statistic 2 (llf_full - llf_restricted), df and the
        chi-square p-value. Testing the random-scale SD against 0 lies on the boundary of the
        parameter space, where this p-value is conservative."""
        rows, index = [], []
        ks = sorted(self.models)
        for i, a in enumerate(ks):
            for b in ks[i + 1:]:
                ma, mb = self.models[a], self.models[b]
                lr = 2.0 * (mb.llf - ma.llf)
                df = mb.k - ma.k
                rows.append({"llf_restricted": ma.llf, "llf_full": mb.llf, "lr": lr, "df": df,
                             "pvalue": chi2_sf(lr, df) if df > 0 else float("nan")})
                index.append(f"{a} vs {b}")
        return pd.DataFrame(rows, index=pd.Index(index, name="models"),
                            columns=["llf_restricted", "llf_full", "lr", "df", "pvalue"])

    def to_frame(self):
        """All estimates in one long DataFrame indexed by (model, parameter), with columns
        estimate, bse, z, pvalue, lower, upper (95%)."""
        parts = []
        for k in sorted(self.models):
            m = self.models[k]
            ci = m.conf_int()
            df = pd.DataFrame({"estimate": m.params, "bse": m.bse, "z": m.zvalues,
                               "pvalue": m.pvalues, "lower": ci["lower"], "upper": ci["upper"]})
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
