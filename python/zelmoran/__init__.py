"""zelmoran: mixed-effects location scale regression for intensive longitudinal data.

Repeated observations nested in subjects; three models fitted in turn by marginal maximum
likelihood (Gauss-Hermite quadrature, ridged Newton-Raphson): 1 without scale parameters,
2 with covariates of the within-subject (WS) variance, 3 with a random scale effect.

    import zelmoran
    res = zelmoran.fit("mood ~ female + stress", df, groups="id", bs="female",
                       ws="female + stress")
    print(res.model3.summary())

The numerical work is done by the bundled C++ library through its C API.
"""

from ._api import BoundaryWarning, ConvergenceWarning, DataWarning, fit, fit_arrays
from ._capi import PassInfo
from ._capi import version as library_version
from ._results import (Fit, ModelResults, PredictionWarning, QuadCheck, Summary, chi2_sf,
                       mixture_pvalue)

__all__ = ["fit", "fit_arrays", "Fit", "ModelResults", "Summary", "QuadCheck",
           "ConvergenceWarning", "BoundaryWarning", "DataWarning", "PredictionWarning",
           "PassInfo", "library_version", "chi2_sf", "mixture_pvalue", "__version__"]

try:
    from importlib.metadata import version as _dist_version
    __version__ = _dist_version("zelmoran")
except Exception:  # not installed as a distribution (e.g. run from the source tree)
    __version__ = "unknown"
