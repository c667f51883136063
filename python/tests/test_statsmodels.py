"""Model 1 with an intercept-only BS variance model is the Gaussian random-intercept model, which
statsmodels' MixedLM fits by maximum likelihood (reml=False)."""

import numpy as np
import pytest

import zelmoran

sm = pytest.importorskip("statsmodels.formula.api")


@pytest.mark.parametrize("formula", ["mood ~ female + stress", "mood ~ female * stress"])
def test_model1_equals_mixedlm(ema, formula):
    data = ema.dropna()
    ours = zelmoran.fit(formula, data, groups="id", bs="1", ws="1", ncov=0).model1
    ref = sm.mixedlm(formula, data, groups=data["id"]).fit(reml=False)
    assert ours.converged
    assert abs(ours.deviance - (-2.0 * ref.llf)) < 1e-4
    fe = ref.fe_params
    np.testing.assert_allclose(ours.params[["mean:" + c for c in fe.index]], fe, atol=1e-5)
    # statsmodels' names: fe_params, cov_re (group variance), scale (residual variance), tvalues
    assert list(ours.fe_params.index) == list(fe.index)
    np.testing.assert_allclose(ours.fe_params, fe, atol=1e-5)
    np.testing.assert_allclose(ours.cov_re.values, ref.cov_re.values, rtol=1e-4)
    np.testing.assert_allclose(ours.scale, ref.scale, rtol=1e-4)
    np.testing.assert_allclose(ours.tvalues[["mean:" + c for c in fe.index]],
                               ref.tvalues[fe.index], rtol=1e-3)
    # information criteria with n = observations, as statsmodels counts
    assert ours.bic == pytest.approx(ref.bic, abs=1e-3)
    assert ours.aic == pytest.approx(ref.aic, abs=1e-3)
