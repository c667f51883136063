"""The Python layer: formulas and arrays in, rows and subjects mapped back, warnings, errors,
predictions and the result objects' derived values."""

import math
import os
import signal
import threading

import numpy as np
import pandas as pd
import pytest

import zelmoran
from zelmoran import _capi

SMALL = dict(formula="y ~ C(arm) + female * x", bs="female", ws="x")


def fit_small(data, **kw):
    opts = dict(SMALL)
    opts.update(kw)
    return zelmoran.fit(opts.pop("formula"), data, groups="subject", **opts)


@pytest.fixture(scope="module")
def small_fit(small):
    return fit_small(small)


def test_bundled_library_is_built_from_this_tree(root):
    header = (root / "lib" / "zelmoran.h").read_text()
    version = header.split('#define ZM_VERSION_STRING "')[1].split('"')[0]
    assert zelmoran.library_version() == version == zelmoran.__version__


def test_formula_terms_equal_hand_built_design(small, small_fit):
    arm = small["arm"]
    X = pd.DataFrame({"C(arm)[T.high]": (arm == "high") * 1.0, "C(arm)[T.low]": (arm == "low") * 1.0,
                      "female": small["female"], "x": small["x"],
                      "female:x": small["female"] * small["x"]})
    by_arrays = zelmoran.fit_arrays(small["y"], X, small[["female"]], small[["x"]],
                                    small["subject"])
    for k in (1, 2, 3):
        a, b = small_fit.models[k], by_arrays.models[k]
        assert list(a.params.index) == list(b.params.index)
        np.testing.assert_array_equal(a.params.values, b.params.values)
        np.testing.assert_array_equal(a.cov_params().values, b.cov_params().values)
    assert list(small_fit.model3.params.index) == [
        "mean:Intercept", "mean:C(arm)[T.high]", "mean:C(arm)[T.low]", "mean:female", "mean:x",
        "mean:female:x", "bs:Intercept", "bs:female", "ws:Intercept", "ws:x", "scale:loc",
        "scale:sd"]
    assert list(small_fit.model1.params.index)[-1] == "ws:Intercept"


def test_formula_functions_of_the_caller(small, small_fit):
    def double(v):
        return 2.0 * v
    res = zelmoran.fit("y ~ C(arm) + female * double(x)", small, groups="subject",
                       bs="female", ws="double(x)")
    m, ref = res.model3, small_fit.model3
    assert "mean:double(x)" in m.params.index
    np.testing.assert_allclose(m.params["mean:double(x)"], ref.params["mean:x"] / 2, rtol=1e-6)
    np.testing.assert_allclose(m.llf, ref.llf, rtol=1e-10)


def test_dropped_rows(small):
    data = small.copy()
    data.index = np.arange(len(data)) * 10 + 5
    holes = {"y": [3, 40], "x": [41, 100], "female": [200], "subject": [301]}
    for col, rows in holes.items():
        data.iloc[rows, data.columns.get_loc(col)] = None
    dropped = data.index[sorted(r for rows in holes.values() for r in rows)]
    res = fit_small(data)
    ref = fit_small(data.drop(index=dropped))
    assert res.dropped == len(dropped) and res.nobs == len(data) - len(dropped)
    for k in (1, 3):
        m = res.models[k]
        assert m.resid.index.equals(data.index)
        assert list(m.resid.index[m.resid.isna()]) == list(dropped)
        assert m.fittedvalues.isna().sum() == len(dropped)
        np.testing.assert_array_equal(m.params.values, ref.models[k].params.values)
        np.testing.assert_array_equal(m.resid_pearson.dropna().values,
                                      ref.models[k].resid_pearson.values)


def test_unsorted_groups_and_string_labels(small, small_fit):
    shuffled = small.sample(frac=1.0, random_state=3)
    assert not shuffled["subject"].is_monotonic_increasing
    labels = shuffled["subject"].to_numpy()
    res = zelmoran.fit(SMALL["formula"], shuffled, groups=labels, bs=SMALL["bs"], ws=SMALL["ws"])
    for k in (1, 2, 3):
        a, b = res.models[k], small_fit.models[k]
        assert a.n_groups == 60 and a.nobs == len(small)
        np.testing.assert_allclose(a.params, b.params, rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose(a.llf, b.llf, rtol=1e-10)
        re_a = a.random_effects.loc[b.random_effects.index]
        np.testing.assert_allclose(re_a.values, b.random_effects.values, rtol=1e-6, atol=1e-8)
        np.testing.assert_allclose(a.resid_pearson.loc[small.index], b.resid_pearson, rtol=1e-6,
                                   atol=1e-8)
    assert small_fit.model3.random_effects.index[0] == "s000"
    assert (small_fit.model3.random_effects["nobs"] == 10).all()


def test_fitted_values_reproduce_the_library_residuals(small_fit, small):
    for k in (1, 2, 3):
        m = small_fit.models[k]
        p = m.params
        re = m.ranef(standardized=True).loc[small["subject"]]
        logws = p["ws:Intercept"] + (p["ws:x"] * small["x"].values if k > 1 else 0.0)
        if k == 3:
            logws = logws + p["scale:loc"] * re["location"].values + p["scale:sd"] * re["scale"].values
        z = (small["y"].values - m.fittedvalues.values) / np.sqrt(np.exp(logws))
        np.testing.assert_allclose(z, m.resid_pearson.values, rtol=1e-9, atol=1e-10)
        np.testing.assert_allclose(m.resid, small["y"] - m.fittedvalues, rtol=1e-12, atol=1e-12)
        sigma_b = np.sqrt(np.exp(p["bs:Intercept"] + p["bs:female"] * small["female"].values))
        np.testing.assert_allclose(m.fittedvalues.values - m.predict(level="population").values,
                                   sigma_b * re["location"].values, atol=1e-10)
        np.testing.assert_array_equal(m.predict().values, m.fittedvalues.values)


def test_predict_on_new_data(small_fit):
    new = pd.DataFrame({"arm": ["low", "ctl", "high"], "female": [1.0, 0.0, 1.0],
                        "x": [0.5, -1.0, 2.0]}, index=["a", "b", "c"])
    for k in (1, 2, 3):
        m = small_fit.models[k]
        p = m.params
        arm = {"ctl": 0.0, "low": p["mean:C(arm)[T.low]"], "high": p["mean:C(arm)[T.high]"]}
        mean = [p["mean:Intercept"] + arm[a] + p["mean:female"] * f + p["mean:x"] * x
                + p["mean:female:x"] * f * x for a, f, x in new[["arm", "female", "x"]].values]
        bs = np.exp(p["bs:Intercept"] + p["bs:female"] * new["female"])
        ws = np.exp(p["ws:Intercept"] + (p["ws:x"] * new["x"] if k > 1 else 0.0))
        got = m.predict(new, level="population")
        assert list(got.index) == ["a", "b", "c"]
        np.testing.assert_allclose(got, mean, rtol=1e-12)
        np.testing.assert_allclose(m.predict(new, kind="bs_var", level="population"), bs,
                                   rtol=1e-12)
        np.testing.assert_allclose(m.predict(new, kind="ws_var", level="population"), ws,
                                   rtol=1e-12)
    with pytest.raises(ValueError):
        small_fit.model3.predict(new, kind="median")
    with pytest.raises(ValueError, match="level"):
        small_fit.model3.predict(new, level="group")
    with pytest.raises(ValueError, match="newdata"):
        small_fit.model3.predict(new.assign(arm=["other", "ctl", "ctl"]), level="population")


def test_standardized_fit_predicts_as_the_raw_fit(small, small_fit):
    res = fit_small(small, center=True)
    new = small.iloc[::7]
    for k in (1, 2, 3):
        a, b = res.models[k], small_fit.models[k]
        np.testing.assert_allclose(a.llf, b.llf, rtol=1e-8)
        for kind in ("mean", "bs_var", "ws_var"):
            for level in ("subject", "population"):
                np.testing.assert_allclose(a.predict(new, kind=kind, level=level),
                                           b.predict(new, kind=kind, level=level), rtol=1e-5)


def test_fit_arrays_intercepts_and_names(small):
    y, g = small["y"].to_numpy(), small["subject"].to_numpy()
    x = small["x"].to_numpy()
    res = zelmoran.fit_arrays(y, x, None, np.column_stack([x]), g, intercept=(False, True, True))
    assert list(res.model3.params.index) == ["mean:x1", "bs:Intercept", "ws:Intercept", "ws:w1",
                                             "scale:loc", "scale:sd"]
    new = pd.DataFrame({"x1": [1.0, 2.0], "w1": [0.0, 1.0]})
    with pytest.warns(zelmoran.PredictionWarning, match="no subject column"):
        got = res.model3.predict(new)
    np.testing.assert_allclose(got, res.model3.params["mean:x1"] * new["x1"])
    only_ws_intercept = zelmoran.fit_arrays(y, x, None, None, g)
    assert sorted(only_ws_intercept.models) == [1, 3]  # model 2 would repeat model 1
    assert only_ws_intercept.model2 is None


@pytest.mark.parametrize("options, pattern", [
    (dict(Z=np.ones((600, 3))), r"the random intercept and Z gives 4 random location effects "
                                r"\(Intercept, z1, z2, z3\); at most 3"),
    (dict(Z=None, intercept=(True, True, True, False)), r"^Z has no random effect"),
    (dict(Z=np.ones((599, 1))), r"Z: one row per observation needed \(600 rows\)"),
    (dict(re_formula="1 + x"), r"fit_arrays takes the random slopes as the columns of Z"),
    (dict(intercept=(True, True)), r"intercept: a boolean or three or four of them"),
])
def test_fit_arrays_refuses_random_effects_it_cannot_fit(small, options, pattern):
    y, g = small["y"].to_numpy(), small["subject"].to_numpy()
    with pytest.raises(ValueError, match=pattern):
        zelmoran.fit_arrays(y, small["x"].to_numpy(), None, None, g, **options)


def test_not_converged_warns(small):
    with pytest.warns(zelmoran.ConvergenceWarning, match="iteration limit"):
        res = fit_small(small, maxit=1)
    m = res.model1
    assert not m.converged and m.status == _capi.status_string(1)
    assert np.isfinite(m.params).all()
    assert "did not converge" in str(m.summary()) and "Note: " + m.note in str(m.summary())


@pytest.mark.parametrize("change, message", [
    (dict(nq=70), "nq = 70 is outside 1..69"),
    (dict(nq=1, adaptive=True), "adaptive quadrature needs at least 2 points"),
    (dict(ncov=3), "ncov = 3 is not 0, 1 or 2"),
    (dict(conv=0.0), "conv = 0: the convergence criterion must be"),
    (dict(maxit=-1), "maxit = -1: the iteration limit must not be negative"),
    (dict(ws="0"), "the WS variance model needs at least one column"),
    (dict(formula="y ~ 0"), "there is no mean model"),
])
def test_refused_input_raises_the_library_message(small, change, message):
    with pytest.raises(ValueError, match=message):
        fit_small(small, **change)


def test_infinite_value_names_the_row(small):
    data = small.copy()
    data.index = data.index + 1000
    data.loc[1007, "y"] = -np.inf
    with pytest.raises(ValueError, match=r"^y is not finite in row 1007$"):
        fit_small(data)
    data.loc[1007, "y"] = 0.0
    data.loc[1011, "x"] = np.inf
    with pytest.raises(ValueError, match=r"^x is not finite in row 1011$"):
        zelmoran.fit("y ~ 1", data, groups="subject", re_formula="1 + x")  # x only in z


def test_groups_of_wrong_length(small):
    with pytest.raises(ValueError, match="groups"):
        zelmoran.fit("y ~ x", small, groups=np.arange(5))


def test_verbose_prints_every_pass(small, capsys):
    res = fit_small(small, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    for k, m in res.models.items():
        assert sum(l.startswith(f"model {k} pass") for l in lines) == m.n_passes


def test_callback_stops_the_fit(small):
    def stop_in_model_2(info):
        return info.model == 2 and info.pass_number == 2
    with pytest.warns(zelmoran.ConvergenceWarning, match="stopped"):
        res = fit_small(small, callback=stop_in_model_2)
    assert res.model1.converged
    # the pass that stopped it, then a final pass at the parameters reached
    assert res.model2.status_code == _capi.ZM_STOPPED and res.model2.n_passes == 3
    assert res.model3 is None and res.final is res.model2


def test_ctrl_c_stops_cleanly(ema, small):
    """SIGINT arriving while the library computes a pass stops the fit at the next pass."""
    before = signal.getsignal(signal.SIGINT)
    seen = []

    def press_ctrl_c_soon(info):
        seen.append(info.pass_number)
        if len(seen) == 1:
            threading.Thread(target=os.kill, args=(os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        zelmoran.fit("mood ~ female + stress", ema, groups="id", bs="female",
                     ws="female + stress", callback=press_ctrl_c_soon)
    assert len(seen) <= 4  # the whole fit takes 28 passes
    assert signal.getsignal(signal.SIGINT) is before
    assert fit_small(small, ncov=0).model3.converged


def test_threads_do_not_change_results(small, small_fit):
    res = fit_small(small, threads=3)
    for k in (1, 2, 3):
        np.testing.assert_array_equal(res.models[k].params.values, small_fit.models[k].params.values)


def test_inference_helpers(small_fit):
    m = small_fit.model3
    ci = m.conf_int(0.1)
    np.testing.assert_allclose(ci["upper"] - m.params, 1.6448536269514722 * m.bse)
    np.testing.assert_allclose(np.sqrt(np.diag(m.cov_params())), m.bse, rtol=1e-10)
    np.testing.assert_allclose(m.pvalues, [math.erfc(abs(z) / math.sqrt(2)) for z in m.zvalues])
    assert m.aic == pytest.approx(-2 * m.llf + 2 * m.k)
    assert m.bic == pytest.approx(-2 * m.llf + m.k * math.log(600))
    cmp = small_fit.compare()
    assert list(cmp.index) == ["1 vs 2", "1 vs 3", "2 vs 3"]
    row = cmp.loc["2 vs 3"]
    assert row["lr"] == pytest.approx(2 * (m.llf - small_fit.model2.llf))
    assert row["df"] == 2
    assert row["test"] == "boundary LR test (mixture)" and row["status"] == "converged"
    # model 3 adds scale:loc (ncov = 1) and scale:sd: 0.5 chi2_1 + 0.5 chi2_2
    assert row["pvalue"] == pytest.approx(0.5 * zelmoran.chi2_sf(row["lr"], 1)
                                          + 0.5 * zelmoran.chi2_sf(row["lr"], 2), rel=1e-12)
    assert cmp.loc["1 vs 2", "test"] == "LR test"
    assert cmp.loc["1 vs 2", "pvalue"] == zelmoran.chi2_sf(cmp.loc["1 vs 2", "lr"], 1)
    frame = small_fit.to_frame()
    assert len(frame) == sum(x.k for x in small_fit.models.values())
    assert frame.loc[(3, "scale:sd"), "estimate"] == m.params["scale:sd"]
    text = str(small_fit.summary())
    assert "scale:sd" in text and "Likelihood-ratio tests" in text


@pytest.mark.parametrize("x, df", [(0.5, 1), (3.84, 1), (7.0, 2), (11.3, 3), (2.0, 4), (40.0, 5),
                                   (0.0, 2), (600.0, 2)])
def test_chi2_tail(x, df):
    stats = pytest.importorskip("scipy.stats")
    assert zelmoran.chi2_sf(x, df) == pytest.approx(stats.chi2.sf(x, df), rel=1e-10, abs=1e-300)


def test_plot(small_fit):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    fig = small_fit.plot()
    assert len(fig.axes) == 3
    assert len(small_fit.plot(model=1).axes) == 3
