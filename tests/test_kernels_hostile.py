"""The array kernels while the caller changes their arrays during the call.

The kernels run with the interpreter lock released, so another thread may
write into the arrays they read, and the Ctrl-C checks of the edge kernels
run signal handlers that may do the same.  As with NumPy, any result or a
clear exception is acceptable then; a crash, a sanitizer report or a hang is
not.  Each case runs in a child interpreter with a time limit, so a crash or
a hang fails the case instead of the run (and the child inherits the
sanitizer set-up of `make test-sanitize`).
"""

import os
import subprocess
import sys
import textwrap

import pytest

# Arrays, a call on them, and what to write into one of them.  Bad values
# are ids far outside the graph, negative ones, and (for indptr) bounds
# that run backwards or past the end; each case writes them in a few
# places, then puts the array back, over and over.
SETUP = """
import signal, threading, time
import numpy as np
from korlith import _kernels as k

rng = np.random.default_rng(0)
# Small thresholds: the parallel paths and the Ctrl-C checks on inputs of
# this size.
k._set_thresholds(edges_per_thread=512, nodes_per_thread=512, edges_between_checks=2048)
n = 50_000
edges = rng.integers(0, n, (200_000, 2))
sparse = np.sort(rng.choice(2**62, n, replace=False))[edges]
edges32 = edges.astype(np.int32)
rows = np.concatenate([edges, edges[:, ::-1]])
rows = rows[np.lexsort((rows[:, 1], rows[:, 0]))]
indptr = np.searchsorted(rows[:, 0], np.arange(n + 1))
indices = rows[:, 1].copy()
indices32 = indices.astype(np.int32)
points = rng.normal(size=(200_000, 4))
labels = rng.integers(-1, 200, 200_000).astype(np.int32)
spread = rng.choice(rng.integers(-2**31, 2**31 - 1, 300), 200_000).astype(np.int32)
lengths = rng.random(len(indices))
sources = rng.choice(n, 50, replace=False)
visit = rng.permutation(n)
table = rng.integers(-1, n, (n, 8)).astype(np.int32)
table_dist = rng.random((n, 8), dtype=np.float32)
mass = rng.random((n, 3), dtype=np.float32)
out = np.empty_like(mass)
seeded = rng.random(n) < 0.1
shares = lengths.astype(np.float32)
walk_labels = rng.integers(-1, 3, n).astype(np.int32)
csr_bad = [2**40, -2**40, n, -1]
indptr_bad = [2**40, -2**40, len(indices) + 1, 0, -1]

CASES = {
    "edge_components": (edges, lambda: k.edge_components(edges, n, n_jobs=4),
                        [2**40, -2**40, n, -1]),
    "edge_components int32": (edges32, lambda: k.edge_components(edges32, n, n_jobs=4),
                              [2**31 - 1, -2**31, n, -1]),
    "contract_edges dense": (edges, lambda: k.contract_edges(edges, n_jobs=4),
                             [2**40, -2**40, 2**63 - 1, -1]),
    "contract_edges sparse": (sparse, lambda: k.contract_edges(sparse, n_jobs=4),
                              [2**40, 2**62 + 1, -1, 2**63 - 1]),
    "csr_components indices": (indices, lambda: k.csr_components(indptr, indices),
                               [2**40, -2**40, n, -1]),
    "csr_components indices int32": (indices32, lambda: k.csr_components(indptr, indices32),
                                     [2**31 - 1, -2**31, n, -1]),
    "csr_components indptr": (indptr, lambda: k.csr_components(indptr, indices),
                              [2**40, -2**40, len(indices) + 1, 0, -1]),
    "label_means": (labels, lambda: k.label_means(points, labels), [2**31 - 1, -2**31, 200, -7]),
    "label_means spread": (spread, lambda: k.label_means(points, spread),
                           [2**31 - 1, -2**31, 5, -7]),
    "csr_weak_components indices": (
        indices, lambda: k.csr_weak_components(indptr, indices, seeded, n_jobs=4), csr_bad),
    "csr_weak_components indices int32": (
        indices32, lambda: k.csr_weak_components(indptr, indices32, n_jobs=4),
        [2**31 - 1, -2**31, n, -1]),
    "csr_weak_components indptr": (
        indptr, lambda: k.csr_weak_components(indptr, indices, n_jobs=4), indptr_bad),
    "nearest_first indices": (
        indices, lambda: k.nearest_first(indptr, indices, lengths, sources), csr_bad),
    "nearest_first indptr": (
        indptr, lambda: k.nearest_first(indptr, indices, lengths, sources), indptr_bad),
    "nearest_first parallel indices": (
        indices, lambda: k.nearest_first(indptr, indices, lengths, sources, n_jobs=4), csr_bad),
    "nearest_first parallel indptr": (
        indptr, lambda: k.nearest_first(indptr, indices, lengths, sources, n_jobs=4),
        indptr_bad),
    "nearest_first sources": (
        sources, lambda: k.nearest_first(indptr, indices, lengths, sources), csr_bad),
    "permuted_rows indices": (
        indices, lambda: k.permuted_rows(indptr, indices, lengths, visit, n_jobs=4), csr_bad),
    "permuted_rows indptr": (
        indptr, lambda: k.permuted_rows(indptr, indices, lengths, visit, n_jobs=4), indptr_bad),
    "permuted_rows visit": (
        visit, lambda: k.permuted_rows(indptr, indices, lengths, visit, n_jobs=4), csr_bad),
    "symmetric_rows": (
        table, lambda: k.symmetric_rows(table, table_dist, n_jobs=4), [2**31 - 1, -2**31, n, -1]),
    "symmetric_rows key": (
        visit, lambda: k.symmetric_rows(table, table_dist, n_jobs=4, key=visit), csr_bad),
    "csr_walk_totals order": (visit, lambda: k.csr_walk_totals(mass, seeded, visit), csr_bad),
    "csr_walk_result order": (
        visit, lambda: k.csr_walk_result(mass, seeded, walk_labels, n_jobs=4, order=visit),
        csr_bad),
    "csr_walk_shares indptr": (
        indptr, lambda: k.csr_walk_shares(indptr, lengths, n_jobs=4), indptr_bad),
    "csr_walk_step indices": (
        indices, lambda: k.csr_walk_step(indptr, indices, shares, mass, seeded, out, n_jobs=4),
        csr_bad),
    "csr_walk_step indptr": (
        indptr, lambda: k.csr_walk_step(indptr, indices, shares, mass, seeded, out, n_jobs=4),
        indptr_bad),
}
target, call, bad = CASES[CASE]
flat = target.reshape(-1)
# A few bad values at the ends too, where the checks start and stop.
where = np.concatenate([[0, flat.size - 1], rng.integers(0, flat.size, 8 * len(bad))])
hostile = np.concatenate([bad[:2], np.repeat(bad, 8)]).astype(flat.dtype)
clean = flat[where].copy()

def spoil():
    flat[where] = hostile

def restore():
    flat[where] = clean

outcomes = {}

def attempt():
    try:
        call()
        outcome = "result"
    except (ValueError, RuntimeError) as error:
        outcome = type(error).__name__
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
"""

THREAD = SETUP + """
stop = threading.Event()

def scribble():
    while not stop.is_set():
        spoil()
        time.sleep(0.0005 * rng.random())
        restore()
        time.sleep(0.002 * rng.random())

writer = threading.Thread(target=scribble)
writer.start()
deadline = time.monotonic() + 1.5
while time.monotonic() < deadline:
    attempt()
stop.set()
writer.join()
print(outcomes)
"""

SIGNAL = SETUP + """
handled = 0

def handler(signum, frame):
    global handled
    handled += 1
    spoil() if handled % 2 else restore()

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
deadline = time.monotonic() + 1.5
while time.monotonic() < deadline:
    restore()
    attempt()
signal.setitimer(signal.ITIMER_REAL, 0)
print(outcomes, handled)
"""

# A handler that stops the call (what Ctrl-C does): the call must end with
# the handler's exception, raised during the call.  Run only after the call,
# the handler would run once (the signals that arrive during a call are
# delivered as one) and never reach its third run, which raises.
INTERRUPT = """
import signal
import numpy as np
from korlith import _kernels as k

k._set_thresholds(edges_per_thread=4096, edges_between_checks=4096)
rng = np.random.default_rng(0)
n = 1_000_000
edges = rng.integers(0, n, (4_000_000, 2))
if CASE == "contract_edges sparse":
    edges = np.sort(rng.choice(2**62, n, replace=False))[edges]
if CASE == "csr_weak_components":
    edges = edges[np.argsort(edges[:, 0], kind="stable")]
    indptr = np.searchsorted(edges[:, 0], np.arange(n + 1))
    indices = edges[:, 1].copy()
call = {"edge_components": lambda: k.edge_components(edges, n, n_jobs=2),
        "contract_edges dense": lambda: k.contract_edges(edges, n_jobs=2),
        "contract_edges sparse": lambda: k.contract_edges(edges, n_jobs=2),
        "csr_weak_components": lambda: k.csr_weak_components(indptr, indices, n_jobs=2)}[CASE]
handled = 0

class Stop(Exception):
    pass

def handler(signum, frame):
    global handled
    if handled < 3:
        handled += 1
        if handled == 3:
            # No more signals, so the count stays what it was when the call
            # was stopped.
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise Stop

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
try:
    call()
    print("returned", handled)
except Stop:
    print("stopped", handled)
signal.setitimer(signal.ITIMER_REAL, 0)
"""

CASES = ["edge_components", "edge_components int32", "contract_edges dense",
         "contract_edges sparse", "csr_components indices", "csr_components indices int32",
         "csr_components indptr", "label_means",
         "label_means spread", "csr_weak_components indices",
         "csr_weak_components indices int32", "csr_weak_components indptr",
         "nearest_first indices", "nearest_first indptr", "nearest_first sources",
         "nearest_first parallel indices", "nearest_first parallel indptr",
         "permuted_rows indices", "permuted_rows indptr", "permuted_rows visit", "symmetric_rows",
         "symmetric_rows key", "csr_walk_totals order", "csr_walk_result order",
         "csr_walk_shares indptr",
         "csr_walk_step indices", "csr_walk_step indptr"]


def run_child(code, case):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        proc = subprocess.run([sys.executable, "-P", "-c", f"CASE = {case!r}\n" + code],
                              env=env, capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"{case}: the child hung\n{textwrap.indent(str(expired.stderr), '  ')}")
    assert proc.returncode == 0, (
        f"{case}: the child exited with {proc.returncode}\n--- stdout\n{proc.stdout}\n"
        f"--- stderr\n{proc.stderr}")
    return proc.stdout.split()


@pytest.mark.parametrize("case", CASES)
def test_another_thread_writing_the_arrays(case):
    run_child(THREAD, case)


@pytest.mark.parametrize("case", CASES)
def test_a_signal_handler_writing_the_arrays(case):
    run_child(SIGNAL, case)


@pytest.mark.parametrize("case", ["edge_components", "contract_edges dense",
                                  "contract_edges sparse", "csr_weak_components"])
def test_a_signal_handler_stops_a_long_edge_list(case):
    outcome, handled = run_child(INTERRUPT, case)
    assert (outcome, handled) == ("stopped", "3")
