"""Random slopes: re_formula="1 + t" and its kin through every attribute and method."""

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

import zelmoran


def simulate_slopes(nsub=60, nper=10, seed=5):
    """Correlated random intercepts and slopes of t, random slopes of x1, a subject-level BS
    covariate u1, a WS covariate w1 and a random scale."""
    rng = np.random.default_rng(seed)
    rows = []
    for i in range(nsub):
        u1 = float(rng.integers(0, 2))
        th1 = rng.normal()
        th2 = 0.5 * th1 + np.sqrt(0.75) * rng.normal()
        b0, b1 = np.exp(0.5 * (0.2 + 0.4 * u1)) * th1, 0.6 * th2
        b2 = 0.4 * rng.normal()
        om = rng.normal()
        for j in range(nper):
            t = -1 + 2 * j / (nper - 1) + 0.1 * rng.normal()
            x1, w1 = rng.normal(), rng.normal()
            sd = np.exp(0.5 * (-0.6 + 0.3 * w1 + 0.4 * om))
            y = 2 + 0.5 * x1 + 0.3 * t + b0 + b1 * t + b2 * x1 + sd * rng.normal()
            rows.append((f"p{i:02d}", y, t, x1, u1, w1))
    return pd.DataFrame(rows, columns=["sid", "y", "t", "x1", "u1", "w1"])


@pytest.fixture(scope="module")
def slopes():
    return simulate_slopes()


@pytest.fixture(scope="module")
def slope_fit(slopes):
    return zelmoran.fit("y ~ x1 + t", slopes, groups="sid", re_formula="1 + t", bs="u1", ws="w1",
                        ncov=1, nq=7)


def test_names_are_the_library_s(slope_fit, slopes):
    assert list(slope_fit.model3.params.index) == [
        "mean:Intercept", "mean:x1", "mean:t", "bs:Intercept", "bs:u1", "bs:var(t)",
        "bs:cor(Intercept,t)", "ws:Intercept", "ws:w1", "scale:loc(Intercept)", "scale:loc(t)",
        "scale:sd"]
    assert list(slope_fit.model1.params.index) == [
        "mean:Intercept", "mean:x1", "mean:t", "bs:Intercept", "bs:u1", "bs:var(t)",
        "bs:cor(Intercept,t)", "ws:Intercept"]
    assert slope_fit.model3.n_effects == 2 and slope_fit.model3.effect_names == ["Intercept", "t"]
    # "t" is "1 + t", as in lme4 and statsmodels
    again = zelmoran.fit("y ~ x1 + t", slopes, groups="sid", re_formula="t", bs="u1", ws="w1",
                         ncov=1, nq=7)
    assert again.model3.params.equals(slope_fit.model3.params)


def test_model1_equals_mixedlm_with_random_slopes(slopes):
    # (the R tests compare a slope alone and three effects with lme4, which fits them reliably)
    sm = pytest.importorskip("statsmodels.formula.api")
    re_formula, q = "1 + t", 2
    ours = zelmoran.fit("y ~ x1 + t", slopes, groups="sid", re_formula=re_formula, bs="1",
                        ws="1", ncov=0, nq=5).model1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = sm.mixedlm("y ~ x1 + t", slopes, groups=slopes["sid"],
                         re_formula=re_formula).fit(reml=False, method=["lbfgs"], gtol=1e-10)
    assert ours.converged and ours.n_effects == q
    assert abs(ours.deviance - (-2.0 * ref.llf)) < 1e-3
    np.testing.assert_allclose(ours.fe_params, ref.fe_params, atol=1e-4)
    np.testing.assert_allclose(ours.cov_re.values, ref.cov_re.values, rtol=2e-3, atol=1e-5)
    assert list(ours.cov_re.index) == list(ref.cov_re.index)
    # EB effects on the outcome scale are MixedLM's predicted random effects
    mine = ours.ranef()
    cols = ["location"] if q == 1 else ["location:" + c for c in ours.effect_names]
    theirs = pd.DataFrame(ref.random_effects).T
    np.testing.assert_allclose(mine.loc[theirs.index, cols].values, theirs.values, atol=2e-3)


def test_random_effects_of_several_effects(slope_fit):
    for k in (1, 2, 3):
        m = slope_fit.models[k]
        re = m.ranef()
        loc = ["location:Intercept", "location:t"]
        assert list(re.columns[1:3]) == loc
        assert ("scale" in re.columns) == (k == 3)
        labels = loc[:0] + ["Intercept", "t"] + (["scale"] if k == 3 else [])
        assert [c for c in re.columns if c.startswith(("var:", "cov:"))] == [
            f"var:{a}" if a == b else f"cov:{b},{a}"
            for i, a in enumerate(labels) for b in labels[:i + 1]]
        st = m.ranef(standardized=True)
        np.testing.assert_array_equal(st[loc + (["scale"] if k == 3 else [])].values,
                                      m._eb_mean)
    # the slope's effect: exp(bs:var(t) / 2) (rho m1 + sqrt(1 - rho^2) m2)
    m = slope_fit.model2
    eta = m.params["bs:cor(Intercept,t)"]
    rho = eta / np.sqrt(1 + eta ** 2)
    st = m.ranef(standardized=True)
    np.testing.assert_allclose(m.ranef()["location:t"],
                               np.exp(m.params["bs:var(t)"] / 2)
                               * (rho * st["location:Intercept"] + np.sqrt(1 - rho ** 2)
                                  * st["location:t"]), rtol=1e-13)
    np.testing.assert_allclose(m.re_cor.iloc[1, 0], rho, rtol=1e-12)
    assert m.re_cor_se.iloc[1, 0] > 0
    vc = slope_fit.model3.re_cov()
    assert list(vc.index) == ["location:Intercept", "location:t", "residual",
                              "scale (log WS variance)"]
    np.testing.assert_allclose(vc["sd"].values[:2], slope_fit.model3.re_sd.values)
    text = str(slope_fit.model3.summary())
    assert "cor(Intercept,t)" in text and "bs:var(t)" in text


def test_predictions_with_several_effects(slope_fit, slopes):
    for k in (1, 2, 3):
        m = slope_fit.models[k]
        np.testing.assert_allclose(m.predict(slopes), m.fittedvalues, rtol=1e-13)
        np.testing.assert_allclose(m.predict(slopes, kind="ws_var"), m.predict(kind="ws_var"),
                                   rtol=1e-13)
        pop = m.predict(slopes, level="population")
        np.testing.assert_allclose(pop, m.predict(level="population"), rtol=1e-13)
        beta = m.fe_params
        np.testing.assert_allclose(pop, beta["Intercept"] + beta["x1"] * slopes["x1"]
                                   + beta["t"] * slopes["t"], rtol=1e-12)
        np.testing.assert_allclose(m.resid, slopes["y"] - m.fittedvalues, rtol=1e-12)
    m = slope_fit.model3
    new = slopes[slopes["sid"].isin(["p00", "p01"])].copy()
    new.loc[new["sid"] == "p01", "sid"] = "nobody"
    new.loc[new.index[3], "x1"] = np.nan
    with pytest.warns(zelmoran.PredictionWarning, match="10 of 20 rows"):
        got = m.predict(new)
    assert np.isnan(got.iloc[3]) and np.isfinite(got.drop(new.index[3])).all()
    np.testing.assert_allclose(got.iloc[:10].drop(new.index[3]),
                               m.predict(slopes).iloc[:10].drop(new.index[3]), rtol=1e-13)
    np.testing.assert_allclose(got.iloc[10:], m.predict(new, level="population").iloc[10:],
                               rtol=1e-13)


def test_unpickled_fit_predicts_as_the_library(slope_fit, slopes):
    back = pickle.loads(pickle.dumps(slope_fit))
    new = slopes.iloc[::7]
    for k in (1, 2, 3):
        a, b = slope_fit.models[k], back.models[k]
        assert b._handle is None and a._handle is not None
        for level in ("subject", "population"):
            for kind in ("mean", "ws_var"):
                np.testing.assert_allclose(b.predict(new, kind=kind, level=level),
                                           a.predict(new, kind=kind, level=level), rtol=1e-12)
        assert b.ranef().equals(a.ranef())


def test_fit_arrays_takes_the_slopes_as_z(slope_fit, slopes):
    res = zelmoran.fit_arrays(slopes["y"], slopes[["x1", "t"]], slopes[["u1"]], slopes[["w1"]],
                              slopes["sid"], Z=slopes[["t"]], ncov=1, nq=7)
    np.testing.assert_array_equal(res.model3.params.values, slope_fit.model3.params.values)
    assert list(res.model3.params.index) == list(slope_fit.model3.params.index)


def test_compare_to_frame_and_rotate(slope_fit, small):
    cmp = slope_fit.compare()
    assert list(cmp["df"]) == [1, 4, 3]
    frame = slope_fit.to_frame()
    assert list(frame.loc[3].index) == list(slope_fit.model3.params.index)
    plain = zelmoran.fit("y ~ x", small, groups="subject", bs="female", ws="x", nq=7)
    rot = zelmoran.fit("y ~ x", small, groups="subject", bs="female", ws="x", nq=7, rotate=True)
    np.testing.assert_allclose(rot.model1.params, plain.model1.params, rtol=1e-10)
    assert abs(rot.model3.deviance - plain.model3.deviance) < 1e-2
    with pytest.raises(ValueError, match="rotate = 2 is not True or False"):
        zelmoran.fit("y ~ x", small, groups="subject", rotate=2)


def test_plot_shows_the_first_effect(slope_fit):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    fig = slope_fit.plot()
    x = fig.axes[0].collections[0].get_offsets()[:, 0]
    np.testing.assert_array_equal(x, slope_fit.model3.random_effects["location:Intercept"])
    assert fig.axes[0].get_xlabel() == "location Intercept effect (units of the outcome)"


def test_rows_missing_a_slope_value_are_dropped(slopes):
    gappy = slopes.assign(t=slopes["t"].where(slopes.index % 50 != 3))
    res = zelmoran.fit("y ~ x1", gappy, groups="sid", re_formula="1 + t", bs="u1", ws="w1",
                       ncov=0, nq=5)
    kept = gappy.dropna()
    ref = zelmoran.fit("y ~ x1", kept, groups="sid", re_formula="1 + t", bs="u1", ws="w1",
                       ncov=0, nq=5)
    assert res.dropped == 12 and res.nobs == len(kept)
    np.testing.assert_array_equal(res.model3.params.values, ref.model3.params.values)
    assert res.model3.fittedvalues.isna().sum() == 12


def test_three_effects_correlations_in_row_order(slopes):
    res = zelmoran.fit("y ~ x1 + t", slopes, groups="sid", re_formula="1 + t + x1", bs="1",
                       ws="w1", ncov=0, nq=5)
    m = res.model2
    assert m.effect_names == ["Intercept", "t", "x1"]
    assert [n for n in m.params.index if n.startswith("bs:cor")] == [
        "bs:cor(Intercept,t)", "bs:cor(Intercept,x1)", "bs:cor(t,x1)"]
    C = zelmoran._results.corr_factor(3, m.params.values[m.params.index.str.startswith("bs:cor")])
    np.testing.assert_allclose(m.re_cor.values, C @ C.T, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(m.cov_re.values, np.outer(m.re_sd, m.re_sd) * m.re_cor.values,
                               rtol=1e-12)
    assert list(m.cov_re.index) == ["Group", "t", "x1"]
    re = m.ranef()
    assert [c for c in re.columns if c.startswith("location")] == [
        "location:Intercept", "location:t", "location:x1"]
    # the third effect's posterior variance is that of C's third row times its SD
    S = m._posterior()
    row = np.sqrt(np.exp(m.params["bs:var(x1)"])) * C[2]
    np.testing.assert_allclose(re["var:x1"], np.einsum("j,ijk,k->i", row, S, row), rtol=1e-12)
    assert res.model3.n_effects == 3 and len(res.model3.ranef().columns) == 1 + 4 + 10 + 2
