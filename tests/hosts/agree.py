"""The bundled example fitted by the Python package, compared with the R package's CSV files (from
agree.R, in the folder given): parameter names and values, BIC, random effects, predictions at
both levels and both kinds of residual, per model. One convention: the same numbers in both."""
import sys

import numpy as np
import pandas as pd
import zelmoran

folder, data = sys.argv[1], sys.argv[2]
ema = pd.read_csv(data, sep=r"\s+", header=None,
                  names=["id", "prompt", "female", "stress", "mood"]).replace(-999, np.nan)
fit = zelmoran.fit("mood ~ female + stress", ema, groups="id", bs="female",
                   ws="female + stress", ncov=1)
complete = ema.dropna()
failures = []


def same(what, r, py, rel=1e-12):
    r, py = np.asarray(r, dtype=float), np.asarray(py, dtype=float)
    if r.shape != py.shape:
        failures.append(f"{what}: R has {r.shape}, Python {py.shape}")
    elif not np.allclose(r, py, rtol=rel, atol=rel):
        k = int(np.argmax(np.abs(r - py)))
        failures.append(f"{what}: element {k}: R {r.flat[k]!r}, Python {py.flat[k]!r}")


for k, m in enumerate([fit.model1, fit.model2, fit.model3], start=1):
    rp = pd.read_csv(f"{folder}/params{k}.csv")
    if list(rp["name"]) != list(m.params.index):
        failures.append(f"model {k}: R names {list(rp['name'])}, Python {list(m.params.index)}")
    same(f"model {k} parameters", rp["value"], m.params.values)
    same(f"model {k} BIC", pd.read_csv(f"{folder}/bic{k}.csv")["value"], [m.bic])
    rr = pd.read_csv(f"{folder}/ranef{k}.csv")
    re = m.ranef()
    for col in rr.columns:
        same(f"model {k} random effects {col}", rr[col], re[col].values)
    rows = pd.read_csv(f"{folder}/rows{k}.csv")
    same(f"model {k} subject-level predictions",
         rows["subject"], m.predict(complete, level="subject").values)
    same(f"model {k} population-level predictions",
         rows["population"], m.predict(complete, level="population").values)
    # Python keeps the frame's rows (NaN where a value is missing), R drops them (na.omit)
    same(f"model {k} response residuals", rows["response"], m.resid.dropna().values)
    same(f"model {k} pearson residuals", rows["pearson"], m.resid_pearson.dropna().values)

for f in failures:
    print("hosts_agree:", f, file=sys.stderr)
sys.exit(1 if failures else 0)
