"""Shared fixtures: the repository, the console program, the example data, a small simulated set."""

import os
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import zelmoran

ROOT = Path(os.environ.get("ZELMORAN_SOURCE_DIR", Path(__file__).resolve().parents[2]))

if not Path(zelmoran.__file__).resolve().parent.joinpath("_zelmoran3.so").exists():
    raise RuntimeError(f"zelmoran imported from {zelmoran.__file__}, which has no bundled library: "
                       "run the tests with the installed package, outside python/")


@pytest.fixture(scope="session")
def root():
    return ROOT


@pytest.fixture(scope="session")
def program():
    """The console program; its tests are skipped when it has not been built."""
    path = Path(os.environ.get("ZELMORAN_PROGRAM", ROOT / "build" / "release" / "cli" / "zelmoran"))
    if not path.exists():
        pytest.skip(f"the program {path} has not been built")
    return path


@pytest.fixture(scope="session")
def ema():
    """The bundled example as a DataFrame, -999 read as missing (165 rows then drop out)."""
    df = pd.read_csv(ROOT / "examples" / "ema.dat", sep=r"\s+", header=None,
                     names=["id", "prompt", "female", "stress", "mood"])
    return df.replace(-999.0, np.nan)


def simulate(nsub=60, nper=10, seed=11):
    """Subjects in three arms (strings), a within-subject covariate x and a subject-level
    covariate female; WS log-variance -0.3 + 0.4 x + subject scale effect."""
    rng = np.random.default_rng(seed)
    rows = []
    arms = np.array(["ctl", "low", "high"])
    effect = {"ctl": 0.0, "low": 0.4, "high": 0.9}
    for i in range(nsub):
        arm = arms[i % 3]
        female = float(rng.integers(0, 2))
        loc = rng.normal(0, np.exp(0.5 * (-0.4 + 0.5 * female)))
        scale = rng.normal(0, 0.4)
        for _ in range(nper):
            x = rng.normal()
            mu = 1.0 + effect[arm] + 0.7 * x - 0.3 * female * x + loc
            sd = np.exp(0.5 * (-0.3 + 0.4 * x + scale))
            rows.append((f"s{i:03d}", arm, female, x, mu + sd * rng.normal()))
    return pd.DataFrame(rows, columns=["subject", "arm", "female", "x", "y"])


@pytest.fixture(scope="session")
def small():
    return simulate()
