"""The one convention shared with the R package: names, random effects on the outcome scale,
predict's levels, residuals, status and notes, the boundary test of model 3; refused input
(rank, formulas, settings, outcome, groups) with messages that say what is wrong; pickling."""

import importlib.util
import math
import pickle
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import zelmoran
from zelmoran import _api, _capi

SMALL = dict(formula="y ~ C(arm) + female * x", bs="female", ws="x")


def fit_small(data, **kw):
    opts = dict(SMALL)
    opts.update(kw)
    return zelmoran.fit(opts.pop("formula"), data, groups="subject", **opts)


@pytest.fixture(scope="module")
def small_fit(small):
    return fit_small(small)


@pytest.fixture(scope="module")
def quadratic_fit(small):
    return fit_small(small, ncov=2)


# -- rank -------------------------------------------------------------------------------------------

NAMES = (["Intercept", "female", "female2"], ["Intercept", "trait"], ["Intercept", "x", "zero"],
         ["Intercept", "x", "x2"])


@pytest.mark.parametrize("message, expected", [
    ("mean model: column 3 is a linear combination of columns 1, 2",
     "mean model: column 3 (female2) is a linear combination of columns 1 (Intercept), 2 (female)"),
    ("BS variance model: column 2 is a linear combination of column 1",
     "BS variance model: column 2 (trait) is a linear combination of column 1 (Intercept)"),
    ("WS variance model: column 3 is zero", "WS variance model: column 3 (zero) is zero"),
    ("WS variance model: column 9 is zero", "WS variance model: column 9 is zero"),
    ("random effects model: column 3 is a linear combination of column 2",
     "random effects model: column 3 (x2) is a linear combination of column 2 (x)"),
    ("nq = 70 is outside 1..69 (the number of quadrature points)",
     "nq = 70 is outside 1..69 (the number of quadrature points)"),
])
def test_rank_message_names_the_columns(message, expected):
    assert _api.name_columns(message, NAMES) == expected


@pytest.mark.parametrize("change, pattern", [
    (dict(formula="y ~ female + female2"),
     r"^mean model: column 3 \(female2\) is a linear combination of columns? .*2 \(female\)"),
    (dict(formula="y ~ x + x21"),
     r"^mean model: column 3 \(x21\) is a linear combination of columns 1 \(Intercept\), 2 \(x\)"),
    (dict(bs="female + female2"),
     r"^BS variance model: column 3 \(female2\) is a linear combination of columns? .*2 \(female\)"),
    (dict(ws="x + zero"), r"^WS variance model: column 3 \(zero\) is zero"),
    (dict(re_formula="1 + x + x21"),
     r"^random effects model: column 3 \(x21\) is a linear combination of columns 1 "
     r"\(Intercept\), 2 \(x\)"),
    (dict(re_formula="0 + x + zero"), r"^random effects model: column 2 \(zero\) is zero"),
])
def test_collinear_design_is_refused(small, change, pattern):
    data = small.assign(female2=small["female"], x21=2 * small["x"] + 1, zero=0.0)
    opts = dict(formula="y ~ x", bs="1", ws="x")
    opts.update(change)
    with pytest.raises(ValueError, match=pattern):
        zelmoran.fit(opts.pop("formula"), data, groups="subject", **opts)


def test_collinear_arrays_name_the_added_intercept(small):
    X = pd.DataFrame({"five": np.full(len(small), 5.0)})
    with pytest.raises(ValueError, match=r"^mean model: column 2 \(five\) is a linear "
                                         r"combination of columns? 1 \(Intercept\)"):
        zelmoran.fit_arrays(small["y"], X, None, small[["x"]], small["subject"])


# -- summary ------------------------------------------------------------------------------------------

def test_summary_columns_hold_wide_values(small):
    name = "outcome_with_a_rather_long_name_in_dollars"
    data = small.assign(**{name: small["y"] * 1e7, "tiny": small["x"] * 1e-6})
    res = zelmoran.fit(f"{name} ~ tiny", data, groups="subject", bs="1", ws="x")
    m = res.model3
    assert abs(m.params["mean:tiny"]) > 1e12  # wider than the fixed columns were
    lines = str(m.summary()).split("\n")
    head = next(l for l in lines if l.startswith("Dep. variable:"))
    assert re.match(rf"Dep\. variable:\s+{name}\s+No\. observations:\s+600$", head)
    header = next(l for l in lines if "Coef." in l)
    ends = [mm.end() for mm in re.finditer(r"\S+", header)]
    ci = m.conf_int()
    for pname in m.params.index:
        row = next(l for l in lines if l.startswith(pname + " "))
        cells = row.split()
        assert len(cells) == 7, row
        assert [mm.end() for mm in re.finditer(r"\S+", row)][1:] == ends, row
        want = [m.params[pname], m.bse[pname], ci.loc[pname, "lower"], ci.loc[pname, "upper"]]
        got = [float(cells[i]) for i in (1, 2, 5, 6)]
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-4)


# -- formulas ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("change, pattern", [
    (dict(formula="y ~ x + (1 | sid)"), r"drop it and give groups=\"sid\""),
    (dict(formula="y ~ x + (1|subject)"), r"groups=\"subject\""),
    (dict(formula="y ~ x + (1 + x | sid)"), r"groups=\"sid\" and re_formula='1 \+ x'$"),
    (dict(formula="y ~ x | sid"), r"'\|' is not a formula operator; give the subject of each "
                                  r"row with groups="),
    (dict(ws="x + (1 | sid)"), r"^ws .*groups=\"sid\""),
    (dict(re_formula="1 + x | sid"), r"re_formula = '1 \+ x \| sid': give the random effects' "
                                     r"terms only"),
    (dict(re_formula="y ~ x"), r"re_formula = 'y ~ x': give the random effects' terms only"),
    (dict(re_formula=""), r"re_formula = '': give the random effects' terms only"),
    (dict(re_formula=1), r"re_formula = 1 is not a formula"),
    (dict(re_formula="0"), r"re_formula = '0' has no random effect"),
    (dict(re_formula="-1"), r"re_formula = '-1' has no random effect"),
    (dict(re_formula="1 + x + female + nosuch"), r"re_formula '1 \+ x \+ female \+ nosuch': .*nosuch"),
    (dict(re_formula="1 + x + female + I(x * x)"),
     r"re_formula = '1 \+ x \+ female \+ I\(x \* x\)' gives 4 random location effects "
     r"\(Intercept, x, female, I\(x \* x\)\); at most 3 are supported"),
    (dict(re_formula="0 + arm + x"),
     r"gives 4 random location effects \(arm\[ctl\], arm\[high\], arm\[low\], x\)"),
])
def test_random_terms_are_refused_naming_groups(small, change, pattern):
    # integer ids: (1 | sid) would otherwise be a covariate, the bitwise or of 1 and sid
    data = small.assign(sid=small["subject"].str[1:].astype(int))
    opts = dict(formula="y ~ x", bs="1", ws="x")
    opts.update(change)
    with pytest.raises(ValueError, match=pattern):
        zelmoran.fit(opts.pop("formula"), data, groups="subject", **opts)


def test_re_formula_intercept_is_todays_model(small, small_fit):
    for re_formula in ("1", "~ 1", " 1 ", "1 + 0 + 1"):
        res = fit_small(small, re_formula=re_formula)
        np.testing.assert_array_equal(res.model3.params, small_fit.model3.params)


# -- settings, outcome and groups ------------------------------------------------------------------------

@pytest.mark.parametrize("change, message", [
    (dict(nq=11.7), "nq = 11.7 is not a whole number"),
    (dict(nq="11"), "nq = '11' is not a whole number"),
    (dict(nq=True), "nq = True is not a whole number"),
    (dict(ncov=1.5), "ncov = 1.5 is not a whole number"),
    (dict(maxit=2.5), "maxit = 2.5 is not a whole number"),
    (dict(maxit=float("inf")), "maxit = inf is not a whole number"),
    (dict(maxit=2 ** 31), "maxit = 2147483648 is out of range"),
    (dict(nq=-2 ** 31 - 1), "nq = -2147483649 is out of range"),
    (dict(threads=2 ** 33 + 2), "threads = 8589934594 is out of range"),
    (dict(threads=0), "threads = 0 is out of range: a whole number from 1 to 4096"),
    (dict(threads=5000), "threads = 5000 is out of range"),
    (dict(threads=2.5), "threads = 2.5 is not a whole number"),
    (dict(adaptive=2), "adaptive = 2 is not True or False"),
    (dict(center="yes"), "center = 'yes' is not True or False"),
    (dict(conv="small"), "conv = 'small' is not a number"),
])
def test_settings_are_refused_not_truncated(small, change, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        fit_small(small, **change)
    y, X = small["y"], small[["x"]]
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        zelmoran.fit_arrays(y, X, None, X, small["subject"], **change)


def test_whole_settings_of_any_number_type(small):
    ref = fit_small(small, nq=7, maxit=50, threads=2).model3
    for nq, maxit, threads in ((7.0, 50.0, 2.0), (np.int64(7), np.int32(50), np.int16(2))):
        m = fit_small(small, nq=nq, maxit=maxit, threads=threads).model3
        np.testing.assert_array_equal(m.params, ref.params)


@pytest.mark.parametrize("call, error, pattern", [
    (lambda d: zelmoran.fit("label ~ x", d, groups="subject"), ValueError,
     r"^the outcome 'label' is not numeric \(dtype object\)"),
    (lambda d: zelmoran.fit("y + x ~ female", d, groups="subject"), ValueError,
     r"the outcome has 2 columns \(y, x\); one numeric outcome is needed"),
    (lambda d: zelmoran.fit("y ~ x", d, groups="subjct"), ValueError,
     r"^groups = 'subjct' is not a column of data \(did you mean 'subject'\?\)"),
    (lambda d: zelmoran.fit("y ~ x", d, groups="zzz"), ValueError,
     r"^groups = 'zzz' is not a column of data \(columns: subject, arm, female"),
    (lambda d: zelmoran.fit("y ~ x", d, group="subject"), TypeError,
     r"unexpected argument 'group'; did you mean 'groups'\?"),
    (lambda d: zelmoran.fit("y ~ x", d), ValueError, r"^groups is missing"),
    (lambda d: zelmoran.fit("y ~ x", d, groups=np.arange(5)), ValueError,
     r"^groups has 5 labels for 600 rows"),
    (lambda d: zelmoran.fit_arrays(d[["y", "x"]], d[["x"]], None, None, d["subject"]),
     ValueError, r"^y has 2 columns \(y, x\); one outcome column is needed"),
    (lambda d: zelmoran.fit_arrays(d[["y", "x"]].to_numpy(), d[["x"]], None, None,
                                   d["subject"]), ValueError, r"^y has shape \(600, 2\)"),
    (lambda d: zelmoran.fit_arrays(d["label"], d[["x"]], None, None, d["subject"]),
     ValueError, r"^y is not numeric"),
])
def test_messages_name_the_problem(small, call, error, pattern):
    data = small.assign(label=np.where(small["x"] > 0, "high", "low"))
    with pytest.raises(error, match=pattern):
        call(data)


def test_nullable_columns_as_numbers_with_missing_values(small):
    holes = {"y": [3, 40], "x": [41], "female": [200], "id": [301]}
    plain = small.assign(id=small["subject"].str[1:].astype(float))
    for col, rows in holes.items():
        plain.iloc[rows, plain.columns.get_loc(col)] = np.nan
    nullable = plain.astype({"y": "Float64", "x": "Float64", "id": "Int64"})
    nullable["female"] = pd.array([pd.NA if np.isnan(v) else bool(v) for v in plain["female"]],
                                  dtype="boolean")
    assert nullable["y"].isna().sum() == 2 and nullable["female"].isna().sum() == 1
    ref = zelmoran.fit(SMALL["formula"], plain, groups="id", bs="female", ws="x")
    res = zelmoran.fit(SMALL["formula"], nullable, groups="id", bs="female", ws="x")
    assert res.dropped == ref.dropped == 5
    for k in (1, 2, 3):
        np.testing.assert_array_equal(res.models[k].params, ref.models[k].params)
    arr = zelmoran.fit_arrays(nullable["y"], nullable[["female", "x"]], None, nullable[["x"]],
                              nullable["id"])
    assert arr.dropped == 5 and arr.model3.converged


# -- random effects and predictions ------------------------------------------------------------------

@pytest.mark.parametrize("fixture", ["small_fit", "quadratic_fit"])
def test_random_effects_on_the_outcome_scale(fixture, small, request):
    res = request.getfixturevalue(fixture)
    rows = small.groupby("subject", sort=False)
    female = rows["female"].first().values
    xmean = rows["x"].mean().values
    for k, m in res.models.items():
        p = m.params
        std, out = m.ranef(standardized=True), m.ranef()
        assert out.equals(m.random_effects)
        theta, v = std["location"].values, std["location_var"].values
        sigma_b = np.exp(0.5 * (p["bs:Intercept"] + p["bs:female"] * female))
        np.testing.assert_allclose(out["location"], sigma_b * theta, rtol=1e-12)
        np.testing.assert_allclose(out["location_var"], sigma_b ** 2 * v, rtol=1e-12)
        shift = np.zeros(len(theta))
        if k == 3:
            omega = std["scale"].values
            np.testing.assert_allclose(out["scale"], p["scale:sd"] * omega, rtol=1e-12)
            np.testing.assert_allclose(out["cov"], sigma_b * p["scale:sd"] * std["cov"],
                                       rtol=1e-12)
            shift = p["scale:loc"] * theta + p["scale:sd"] * omega
            if m.ncov == 2:
                shift += p["scale:loc2"] * (theta ** 2 + v)
        np.testing.assert_allclose(out["ws_shift"], shift, rtol=1e-12, atol=1e-15)
        np.testing.assert_array_equal(std["ws_shift"], out["ws_shift"])
        ws_lin = p["ws:Intercept"] + (p["ws:x"] * xmean if k > 1 else 0.0)
        np.testing.assert_allclose(out["ws_sd"], np.exp((ws_lin + shift) / 2), rtol=1e-12)


def test_predict_levels_for_new_rows(small, small_fit):
    m = small_fit.model3
    known = small.iloc[[5, 17, 250]]
    new = pd.concat([known, known.iloc[:1].assign(subject="newcomer")])
    new.index = ["a", "b", "c", "d"]
    with pytest.warns(zelmoran.PredictionWarning, match="1 of 4 rows of newdata have subjects "
                                                        "not in the fit"):
        subject = m.predict(new)
    population = m.predict(new, level="population")
    np.testing.assert_allclose(subject.values[:3], m.fittedvalues.iloc[[5, 17, 250]],
                               rtol=1e-12)
    assert subject["d"] == population["d"] != subject["a"]
    with pytest.warns(zelmoran.PredictionWarning):
        ws = m.predict(new, kind="ws_var")
    shift = m.random_effects.loc[known["subject"], "ws_shift"].values
    np.testing.assert_allclose(np.log(ws.values[:3]),
                               np.log(m.predict(known, kind="ws_var", level="population"))
                               + shift, rtol=1e-12)
    np.testing.assert_array_equal(m.predict(new, kind="bs_var"),
                                  m.predict(new, kind="bs_var", level="population"))
    # the subjects given as labels: the same values
    with pytest.warns(zelmoran.PredictionWarning):
        by_labels = m.predict(new.drop(columns="subject"), groups=new["subject"].values)
    np.testing.assert_array_equal(by_labels, subject)
    with pytest.warns(zelmoran.PredictionWarning, match="no column 'subject'"):
        without = m.predict(new.drop(columns="subject"))
    np.testing.assert_array_equal(without, population)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.predict(known)
        m.predict(new, level="population")


# -- status, notes, warnings and the boundary test -----------------------------------------------------

def test_boundary_model_carries_its_status_and_note(root):
    # 10 subjects of 6: the BS variance coefficient of g runs off toward minus infinity
    data = pd.read_csv(root / "tests" / "data" / "boundary.dat", sep=r"\s+", header=None,
                       names=["id", "x", "g", "y"])
    with pytest.warns(zelmoran.BoundaryWarning) as seen:
        res = zelmoran.fit("y ~ x", data, groups="id", bs="g", ws="x")
    assert not any(w.category is zelmoran.ConvergenceWarning for w in seen)
    for k, m in res.models.items():
        assert m.status_code == _capi.ZM_BOUNDARY and not m.converged
        assert m.status == "converged at a boundary"
        assert m.note.startswith(f"model {k} (")
        assert "what to try" in m.note
        assert m.note in [str(w.message) for w in seen]
        assert "Note: " + m.note in str(m.summary())
    frame = res.to_frame()
    assert (frame["status"] == "converged at a boundary").all()
    cmp = res.compare()
    assert cmp.loc["2 vs 3", "status"] == ("model 2: converged at a boundary; "
                                           "model 3: converged at a boundary")
    assert "converged at a boundary" in str(res.summary())


def test_non_converged_warning_repeats_the_note(small):
    with pytest.warns(zelmoran.ConvergenceWarning) as seen:
        res = fit_small(small, maxit=1)
    notes = [str(w.message) for w in seen]
    assert [m.note for m in res.models.values()] == notes
    assert all("iteration limit maxit = 1 reached" in t and "what to try" in t for t in notes)
    assert res.to_frame().loc[1, "status"].iloc[0] == "iteration limit reached"
    assert res.compare().loc["1 vs 2", "status"] == ("model 1: iteration limit reached; "
                                                     "model 2: iteration limit reached")


def test_library_data_warnings_become_python_warnings(small, monkeypatch):
    # The library's warning about identifiers that come back, as it gives it for ids in runs...
    n = 60
    ids = np.repeat(np.arange(1, 11), 6)
    ids[3] = 5
    y = np.sin(np.arange(n)) + ids % 3
    x = np.cos(np.arange(n))[:, None]
    raw = _capi.fit(y, ids, x, np.empty((n, 0)), x, nq=7, adaptive=True, conv=1e-5, maxit=200,
                    ncov=1, center=False, intercepts=(1, 1, 1), threads=None)
    assert raw["warnings"] == _capi.ZM_WARN_IDS_RETURN and raw["threads"] == 1
    text = raw["warning_text"]
    assert text.startswith("observation 5: identifier 1 appears again") and text.endswith("\n")
    # ... cannot arise from fit(), which hands the rows over sorted by subject: the results of
    # a fit are given that warning here, and it becomes a DataWarning.
    real = _capi.fit

    def fit(*args, **kw):
        out = real(*args, **kw)
        out.update(warnings=raw["warnings"], warning_text=text)
        return out
    monkeypatch.setattr(_capi, "fit", fit)
    with pytest.warns(zelmoran.DataWarning, match="^" + re.escape(text.strip()) + "$"):
        res = fit_small(small)
    assert res.warnings == [text.strip()]


@pytest.mark.parametrize("model, options, checked", [
    (3, dict(), True), (3, dict(maxit=1), False), (1, dict(), False)])
def test_quadrature_check(small, model, options, checked):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", zelmoran.ConvergenceWarning)
        m = fit_small(small, **options).models[model]
    if checked:
        assert isinstance(m.quadcheck, zelmoran.QuadCheck) and m.quadcheck.nq > 11
        assert np.isfinite(m.quadcheck.deviance_change)
        assert abs(m.quadcheck.deviance_change) < 1e-2
    else:
        assert m.quadcheck is None
    assert ("Quad. check:" in str(m.summary())) == checked


def test_scale_sd_has_no_z_test(small_fit):
    m = small_fit.model3
    assert np.isnan(m.zvalues["scale:sd"]) and np.isnan(m.pvalues["scale:sd"])
    assert np.isfinite(m.bse["scale:sd"]) and np.isfinite(m.zvalues["scale:loc"])
    assert m.tvalues.equals(m.zvalues.rename("tvalues"))
    text = str(m.summary())
    row = next(l for l in text.split("\n") if l.startswith("scale:sd "))
    assert row.split()[3:5] == ["n/a", "n/a"]
    assert "boundary LR test (mixture)" in text


@pytest.mark.parametrize("lr, k, expected", [
    (3.0, 0, 0.5 * math.erfc(math.sqrt(1.5))),
    (3.0, 1, 0.5 * math.erfc(math.sqrt(1.5)) + 0.5 * math.exp(-1.5)),
    (0.0, 0, 0.5), (-1.0, 0, 1.0), (-1.0, 2, 1.0)])
def test_mixture_pvalue(lr, k, expected):
    assert zelmoran.mixture_pvalue(lr, k) == pytest.approx(expected, rel=1e-12)


def test_boundary_test_of_model_3_against_model_1_without_model_2(small):
    res = zelmoran.fit("y ~ x", small, groups="subject", bs="1", ws="1", ncov=0)
    assert sorted(res.models) == [1, 3]
    row = res.compare().loc["1 vs 3"]
    assert row["df"] == 1 and row["test"] == "boundary LR test (mixture)"
    assert row["pvalue"] == pytest.approx(0.5 * zelmoran.chi2_sf(row["lr"], 1), rel=1e-12)


# -- pickling -------------------------------------------------------------------------------------------------

def test_results_survive_pickling(small):
    new = small.iloc[::37].assign(subject=lambda d: np.where(d.index % 2, d["subject"], "x"))
    res = zelmoran.fit("y ~ C(arm) + center(x)", small, groups="subject", bs="female", ws="x")
    back = pickle.loads(pickle.dumps(res))
    assert str(back.summary()) == str(res.summary())
    for k in (1, 2, 3):
        a, b = res.models[k], back.models[k]
        assert b.params.equals(a.params) and b.ranef().equals(a.ranef())
        assert b.resid.equals(a.resid) and b.quadcheck == a.quadcheck
        for level in ("subject", "population"):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", zelmoran.PredictionWarning)
                # the library's predictions, and the same formulas computed here once the
                # library's block is gone
                np.testing.assert_allclose(b.predict(new, level=level),
                                           a.predict(new, level=level), rtol=1e-13)
    arrays = zelmoran.fit_arrays(small["y"], small[["x"]], None, small[["x"]], small["subject"])
    again = pickle.loads(pickle.dumps(arrays))
    np.testing.assert_array_equal(again.model3.predict(small, level="population"),
                                  arrays.model3.predict(small, level="population"))


def test_unpickled_results_say_when_terms_cannot_be_rebuilt(small):
    def double(v):
        return 2 * v
    res = zelmoran.fit("y ~ double(x)", small, groups="subject", bs="1", ws="x")
    back = pickle.loads(pickle.dumps(res))
    np.testing.assert_array_equal(back.model3.predict(), res.model3.predict())
    with pytest.raises(ValueError, match="cannot be rebuilt"):
        back.model3.predict(small.iloc[:3])


# -- version ------------------------------------------------------------------------------------------------

def test_setup_takes_the_version_from_the_header(root, tmp_path):
    spec = importlib.util.spec_from_file_location("zelmoran_setup", root / "python" / "setup.py")
    setup = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(setup)  # defines, does not build
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "zelmoran.h").write_text('#define ZM_VERSION_STRING "7.1.2"\n')
    (tmp_path / "CMakeLists.txt").write_text(
        'project(zelmoran VERSION 0.9.0 LANGUAGES CXX)\n'
        'add_compile_definitions(ZELMORAN_VERSION="${PROJECT_VERSION}")\n')
    assert setup.version(tmp_path) == "7.1.2"
    assert setup._project(tmp_path)[1] == ['ZELMORAN_VERSION="7.1.2"']
