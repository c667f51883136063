"""The bundled example fitted by the Python package with the random intercept, and agree.R's
simulated data with a random intercept and a random slope of time, compared with the R package's CSV files (from agree.R, in the
folder given): parameter names and values, BIC, random effects, the random effects' SDs and
correlations, predictions at both levels and both kinds of residual, per fit and model. One
convention: the same numbers in both."""
import sys

import numpy as np
import pandas as pd
import zelmoran

folder, data = sys.argv[1], sys.argv[2]
ema = pd.read_csv(data, sep=r"\s+", header=None,
                  names=["id", "prompt", "female", "stress", "mood"]).replace(-999, np.nan)


def read(name):
    """A CSV file of agree.R, every number to the bit (pandas' default parser may be an ulp off)."""
    return pd.read_csv(f"{folder}/{name}", float_precision="round_trip")


slopes = read("slopes.csv")
fits = {"intercept": zelmoran.fit("mood ~ female + stress", ema, groups="id", bs="female",
                                  ws="female + stress", ncov=1),
        "slope": zelmoran.fit("mood ~ female + stress + time", slopes, groups="id",
                              re_formula="1 + time", bs="female", ws="stress", ncov=1)}
newdata = {"intercept": ema.dropna(), "slope": slopes}
failures = []


def same(what, r, py, rel=1e-12):
    r, py = np.asarray(r, dtype=float), np.asarray(py, dtype=float)
    if r.shape != py.shape:
        failures.append(f"{what}: R has {r.shape}, Python {py.shape}")
    elif not np.allclose(r, py, rtol=rel, atol=rel, equal_nan=True):
        k = int(np.nanargmax(np.abs(r - py)))
        failures.append(f"{what}: element {k}: R {r.flat[k]!r}, Python {py.flat[k]!r}")


for label, fit in fits.items():
    for k, m in enumerate([fit.model1, fit.model2, fit.model3], start=1):
        tag = f"{label}{k}.csv"
        what = f"{label} model {k}"
        rp = read(f"params_{tag}")
        if list(rp["name"]) != list(m.params.index):
            failures.append(f"{what}: R names {list(rp['name'])}, Python {list(m.params.index)}")
        same(f"{what} parameters", rp["value"], m.params.values)
        same(f"{what} BIC", read(f"bic_{tag}")["value"], [m.bic])
        rr = read(f"ranef_{tag}")
        re = m.ranef()
        if not set(rr.columns) <= set(re.columns):
            failures.append(f"{what}: R's random effects {list(rr.columns)}, Python's "
                            f"{list(re.columns)}")
        for col in set(rr.columns) & set(re.columns):
            same(f"{what} random effects {col}", rr[col], re[col].values)
        vc = read(f"varcorr_{tag}")
        same(f"{what} random-effect SDs", vc["sd"], m.re_cov()["sd"].values)
        q = m.n_effects
        cor = m.re_cor.values[np.tril_indices(q, -1)]
        same(f"{what} random-effect correlations", vc["cor"].values[:len(cor)], cor)
        rows = read(f"rows_{tag}")
        complete = newdata[label]
        same(f"{what} subject-level predictions",
             rows["subject"], m.predict(complete, level="subject").values)
        same(f"{what} population-level predictions",
             rows["population"], m.predict(complete, level="population").values)
        same(f"{what} subject-level WS variances",
             rows["ws_var"], m.predict(complete, kind="ws_var").values)
        # Python keeps the frame's rows (NaN where a value is missing), R drops them (na.omit)
        same(f"{what} response residuals", rows["response"], m.resid.dropna().values)
        same(f"{what} pearson residuals", rows["pearson"], m.resid_pearson.dropna().values)

for f in failures:
    print("hosts_agree:", f, file=sys.stderr)
sys.exit(1 if failures else 0)
