"""An allocation that fails inside a computation surfaces as MemoryError, never as an abort.

The call runs in a child process whose address space is capped just above what it already
uses, so the module's first large vector cannot be allocated.
"""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import resource
    import numpy as np
    import polars as pl
    from qel_rs import _internal

    n = 30_000_000
    df = pl.DataFrame({
        "y": np.ones(n), "w": np.ones(n),
        "s": np.repeat(np.arange(100, dtype=np.int64), n // 100),
        "p": np.arange(n, dtype=np.int64),
    })
    # the bridge and every worker thread of the pool started before the cap
    {call}(df.head(2_000_000))
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + 200 * 2**20, resource.RLIM_INFINITY))
    try:
        {call}(df)
    except MemoryError:
        print("MemoryError")
    else:
        print("no error")
    """
)


CALLS = {
    "taylor_mean": 'lambda d: _internal.taylor_mean(d, "y", "w", strata_col="s", psu_col="p")',
    "taylor_total": 'lambda d: _internal.taylor_total(d, "y", "w", strata_col="s", psu_col="p")',
    "fit_glm_rs": 'lambda d: _internal.fit_glm_rs("y", ["w"], "w", stratum_name="s", psu_name="p", data=d)',
    "design_vcov_rs": 'lambda d: _internal.design_vcov_rs(d, ["y", "w"], "s", "p")',
}


@pytest.mark.slow
@pytest.mark.parametrize("fn", list(CALLS))
def test_allocation_failure_raises_memory_error(fn):
    child = CHILD.replace("{call}", f"({CALLS[fn]})")
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "MemoryError"
