"""csr_propagate while its caller changes the arrays under it.

The kernel releases the interpreter lock for every sweep and runs Python
signal handlers between two sweeps (its Ctrl-C check), so both a signal
handler and another thread can write into indptr, indices, weights or
labels during a call.  Any result, or a clear error naming the array, is
fine then; a crash, a sanitizer report or a hang is not.  Each case runs in
a child interpreter, so that a crash fails the test instead of the run.
"""

import pytest

# A chain in descending order: node i's row is [i + 1] and only the last
# node is labelled, so every sweep labels one more node and the call runs
# one sweep per node, up to the sweep limit: thousands of sweeps, and as
# many handler runs and lock releases, in a fraction of a second.
SETUP = """
    import signal, threading, time
    import numpy as np
    from korlith import _kernels

    n = 20_000
    indptr = np.append(np.arange(n), n - 1).astype(np.{ids})
    indices = np.arange(1, n, dtype=np.{ids})
    weights = np.ones(n - 1, np.float32)
    labels = np.full(n, -1, np.int32)
    labels[-1] = 7
    arrays = dict(indptr=indptr, indices=indices, weights=weights, labels=labels)
    target = arrays["{target}"]
    good = target.copy()
    bad = np.broadcast_to(np.asarray({bad}).astype(target.dtype), target.shape).copy()
    scribbles = 0

    def scribble():
        global scribbles
        scribbles += 1
        # Alternate, so that a sweep may meet either.
        target[:] = bad if scribbles % 2 else good

    def within_the_call(frame):
        # A handler run by the kernel's check between two sweeps sees the
        # frame that called the kernel.
        return frame is not None and frame.f_code.co_name == "call"

    def call():
        try:
            sweeps, _ = _kernels.csr_propagate(indptr, indices, weights, labels,
                                               max_iterations=3000, tolerance=0.0)
            return f"returned {{sweeps}}"
        except ValueError as error:
            return f"ValueError {{error}}"
"""

SIGNAL = """
    def handler(signum, frame):
        if within_the_call(frame):
            scribble()

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    outcome = call()
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(outcome)
    print(scribbles)
"""

THREAD = """
    done = threading.Event()

    def scribbler():
        while not done.is_set():
            scribble()
            time.sleep(0)  # lets the call take the lock back between sweeps

    worker = threading.Thread(target=scribbler)
    worker.start()
    try:
        outcome = call()
    finally:
        done.set()
        worker.join()
    print(outcome)
    print(scribbles)
"""

# What is written into each array: ids far outside the graph either way or
# just outside it, rows that run past the end or backwards, weights that are
# no numbers, labels never seen before.
CASES = {
    "indices-int64-far-above": ("indices", "int64", "2**40"),
    "indices-int64-far-below": ("indices", "int64", "-2**40"),
    "indices-int32-top": ("indices", "int32", "2**31 - 1"),
    "indices-int32-negative": ("indices", "int32", "-1"),
    "indices-int32-just-above": ("indices", "int32", "n"),
    "indptr-int64-past-the-end": ("indptr", "int64", "np.arange(n + 1) * 2**24"),
    "indptr-int64-backwards": ("indptr", "int64", "-np.arange(n + 1)"),
    "indptr-int32-past-the-end": ("indptr", "int32", "np.arange(n + 1) * 2**15"),
    "indptr-int32-descending": ("indptr", "int32", "np.arange(n + 1)[::-1]"),
    "weights-nan": ("weights", "int64", "np.nan"),
    "labels-unseen": ("labels", "int64", "-2**31"),
}


@pytest.mark.parametrize("target, ids, bad", list(CASES.values()), ids=list(CASES))
@pytest.mark.parametrize("how", ["signal", "thread"])
def test_csr_propagate_survives_arrays_changed_during_the_call(run_python, how, target, ids,
                                                               bad):
    code = SETUP.format(ids=ids, target=target, bad=bad) + (SIGNAL if how == "signal" else THREAD)
    outcome, scribbles = run_python(code).stdout.splitlines()
    # The arrays were changed while the call ran, or the case shows nothing.
    assert int(scribbles) > 0
    if outcome.startswith("ValueError"):
        # A row bound, an id or a label read as the call began can fail, and
        # the message names its array; a weight cannot.
        assert target != "weights" and target in outcome, outcome
    else:
        assert outcome.startswith("returned"), outcome


def test_csr_propagate_stops_at_a_changed_id_with_its_error(run_python):
    # The id a handler writes between two sweeps is refused by name and
    # value in the next sweep, which is the last: the labels given before it
    # stay, and the sweep limit is far from reached.
    out = run_python(SETUP.format(ids="int64", target="indices", bad="2**40") + """
    def handler(signum, frame):
        if within_the_call(frame) and (labels == 7).sum() > 1:
            target[:] = bad
            signal.setitimer(signal.ITIMER_REAL, 0)

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    print(call())
    print((labels == 7).sum())
    """).stdout.splitlines()
    assert out[0].startswith("ValueError indices holds the node index 1099511627776"), out[0]
    assert 1 < int(out[1]) < 3000
