"""The package and the console program fitted to the same data give the same numbers, to the
precision the program prints them."""

import math
import re
import shutil
import subprocess

import numpy as np
import pytest

import zelmoran

# Each case: the definition file (data file "ema.dat", the bundled example) and the same model
# through fit(), with a tight convergence criterion (see the test). Program layout of line 6:
# nvar p r s pnint rnint snint conv nq aquad maxit miss ncent ncov.
CASES = {
    "example": dict(
        definition="""EMA example
full model, adaptive quadrature
ema.dat
ema.out
ema.def
5 2 1 2 0 0 0 0.000000001 11 1 200 1 0 1
1 5
3 4
3
3 4
Mood
Female  Stress
Female
Female  Stress
-999
-999 -999
-999
-999 -999
""",
        formula="mood ~ female + stress", bs="female", ws="female + stress",
        options=dict(ncov=1, nq=11, adaptive=True, conv=1e-9)),
    "centered fixed quadrature, WS intercept only, quadratic location effect": dict(
        definition="""EMA example
standardized covariates, fixed quadrature
ema.dat
ema.out
ema.def
5 1 1 0 0 0 0 0.000000001 7 0 200 1 1 2
1 5
4
3
Mood
Stress
Female
-999
-999
-999
""",
        formula="mood ~ stress", bs="female", ws="1",
        options=dict(ncov=2, nq=7, adaptive=False, center=True, conv=1e-9)),
    "random scale alone, BS intercept only, 5 points": dict(
        definition="""EMA example
no location effect on the WS variance
ema.dat
ema.out
ema.def
5 2 0 1 0 0 0 0.000000001 5 1 200 1 0 0
1 5
3 4
4
Mood
Female  Stress
Stress
-999
-999 -999
-999
""",
        formula="mood ~ female + stress", bs="1", ws="stress",
        options=dict(ncov=0, nq=5, adaptive=True, conv=1e-9)),
}


def numbers(line):
    return [float(t) for t in line.split()]


def read_program(folder, nmodels):
    """The program's results by model: EST, VAR, RE2, RE1 and the report's criteria and table."""
    models = [dict() for _ in range(nmodels)]
    est = (folder / "ZELMORAN.EST").read_text().split("\n")
    # EST: a header line of three numbers (deviance, iterations, maxit) starts each block.
    starts = [i for i, l in enumerate(est) if re.fullmatch(r"\s*\d+\.\d{6}\s+\d+\s+\d+\s*", l)]
    for m, (a, b) in enumerate(zip(starts, starts[1:] + [len(est)])):
        dev, iters, _ = numbers(est[a])
        vals = [v for l in est[a + 1:b] for v in numbers(l)]
        models[m].update(deviance=dev, iterations=int(iters), est_se=np.array(vals))
    var = (folder / "ZELMORAN.VAR").read_text().split("Sampling Variance-Covariance Matrix")[1:]
    for m, block in enumerate(var):
        vals = [v for l in block.split("\n")[1:] if not l.startswith("Model") for v in numbers(l)]
        k = int(round(math.sqrt(len(vals))))
        models[m]["vcov"] = np.array(vals).reshape(k, k)
    re2 = (folder / "ZELMORAN.RE2").read_text().split("ID, nobs, EB ")[1:]
    for m, block in enumerate(re2):
        rows = [numbers(l) for l in block.split("\n")[1:] if l.strip()]
        if "vector" in block.split("\n")[0]:
            rows = [a + b for a, b in zip(rows[0::2], rows[1::2])]
        models[m]["re"] = np.array(rows)
    re1 = (folder / "ZELMORAN.RE1").read_text().split("Standardized Residuals")[1:]
    for m, block in enumerate(re1):
        models[m]["resid"] = np.array([v for l in block.split("\n")[1:]
                                       if not l.startswith("Model") for v in numbers(l)])
    report = (folder / "ema.out").read_text().split("\n")
    crit = [float(l.split("=")[1]) for l in report
            if re.match(r" (Log Likelihood|Akaike's|Schwarz's)\s", l)]
    table, block = [], None
    for l in report:
        if l.startswith(" --------     ----"):
            block = []
            table.append(block)
        elif block is not None:
            if not l.strip():
                block = None
                continue
            try:
                block.append(numbers(l[9:]))
            except ValueError:
                pass  # a section title
    for m in range(nmodels):
        models[m]["criteria"] = crit[6 * m:6 * m + 6]
        models[m]["table"] = np.array(table[m])
    return models


def read_log(folder):
    """ZELMORAN.ITS by model: per pass (-2 log-likelihood as printed, (maxcorr, maxder) or None
    for a rejected pass)."""
    models, pending = [], None
    for line in (folder / "ZELMORAN.ITS").read_text().split("\n"):
        s = line.strip()
        if s.startswith("Model "):
            models.append([])
        elif s == "maximum correction and derivative":
            pending = True
        elif pending is True:
            pending = tuple(numbers(s))
        elif s.startswith("-2 Log-Likelihood ="):
            models[-1].append((float(s.split("=")[1]), pending))
            pending = None
    return models


def assert_printed(actual, printed, decimals, what):
    """actual, rounded to decimals, is what the program printed."""
    actual, printed = np.asarray(actual, dtype=float), np.asarray(printed, dtype=float)
    assert actual.shape == printed.shape, what
    tol = 0.5 * 10.0 ** -decimals * (1 + 1e-9) + 1e-12 * np.abs(printed)
    bad = np.abs(actual - printed) > tol
    assert not bad.any(), f"{what}: {actual[bad][:5]} printed as {printed[bad][:5]}"


@pytest.mark.parametrize("case", list(CASES))
def test_package_equals_program(case, program, root, ema, tmp_path):
    c = CASES[case]
    shutil.copy(root / "examples" / "ema.dat", tmp_path / "ema.dat")
    (tmp_path / "zelmoran.def").write_text(c["definition"])
    run = subprocess.run([str(program)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr

    passes = []
    res = zelmoran.fit(c["formula"], ema, groups="id", bs=c["bs"], ws=c["ws"],
                       callback=passes.append, **c["options"])
    fitted = [res.models[k] for k in sorted(res.models)]
    prog = read_program(tmp_path, len(fitted))
    log = read_log(tmp_path)
    assert len(log) == len(fitted)
    for m, pm, plog in zip(fitted, prog, log):
        what = f"model {m.model}"
        assert m.converged, what
        mine = [(-2 * q.loglik, None if q.kind == "rejected" else (q.maxcorr, q.maxder))
                for q in passes if q.model == m.model]
        assert m.n_passes == pm["iterations"] == len(mine), what
        assert [a[1] for a in mine] == [b[1] for b in plog], what + " iteration log"
        assert_printed([a[0] for a in mine], [b[0] for b in plog], 5, what + " iteration log")
        assert_printed(m.deviance, pm["deviance"], 6, what + " deviance")
        assert_printed(np.concatenate([m.params, m.bse]), pm["est_se"], 8,
                       what + " estimates, se")
        assert_printed(m.cov_params().values, pm["vcov"], 7, what + " covariance")
        # The program's BIC counts subjects, the package's observations (as statsmodels).
        bic_subjects = m.deviance + m.k * math.log(m.n_groups)
        logl_crit = [m.llf, m.llf - m.k, m.llf - 0.5 * m.k * math.log(m.n_groups)]
        assert_printed(logl_crit + [m.deviance, m.aic, bic_subjects], pm["criteria"], 3,
                       what + " criteria")
        assert m.bic == pytest.approx(m.deviance + m.k * math.log(m.nobs))
        # The program prints a z and p for scale:sd; the package leaves them NaN.
        z = (m.params / m.bse).values
        p = np.array([math.erfc(abs(v) / math.sqrt(2)) for v in z])
        table = np.column_stack([m.params, m.bse, z, p])
        assert_printed(table, pm["table"], 5, what + " table")
        re = m.ranef(standardized=True)
        cols = (["location", "location_var"] if m.model < 3
                else ["location", "scale", "location_var", "cov", "scale_var"])
        assert (re.index.values == pm["re"][:, 0]).all(), what
        assert (re["nobs"].values == pm["re"][:, 1]).all(), what
        assert_printed(re[cols].values, pm["re"][:, 2:], 8, what + " EB")
        assert_printed(m.resid_pearson.dropna().values, pm["resid"], 8, what + " residuals")
