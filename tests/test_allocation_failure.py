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
    _internal.{fn}(df.head(2_000_000), "y", "w", strata_col="s", psu_col="p")
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + 200 * 2**20, resource.RLIM_INFINITY))
    try:
        _internal.{fn}(df, "y", "w", strata_col="s", psu_col="p")
    except MemoryError:
        print("MemoryError")
    else:
        print("no error")
    """
)


@pytest.mark.slow
@pytest.mark.parametrize("fn", ["taylor_mean", "taylor_total"])
def test_allocation_failure_raises_memory_error(fn):
    out = subprocess.run([sys.executable, "-c", CHILD.replace("{fn}", fn)], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "MemoryError"
