"""The recording graph object the tests hand to the native functions."""

import numpy as np


class RecordingGraph:
    """A graph object that serves fixed rows and records every ``to_numpy`` call.

    A list in ``rows`` is turned into an array of ``dtype`` once, up front;
    anything else (an ndarray, None, any odd object) is served as it is, the
    very same object each time, and an exception instance is raised.

    ``calls`` lists the nodes asked for.  Graphs given the same ``log`` list
    also append ``(tag, node)`` to it, which shows how the requests to the
    connections and the weights of one call interleave.
    """

    def __init__(self, rows, dtype=np.int64, *, tag=None, log=None):
        self.rows = [np.asarray(r, dtype=dtype) if isinstance(r, list) else r for r in rows]
        self.tag = tag
        self.log = log
        self.calls = []

    def to_numpy(self, i):
        # Nodes are asked for by Python int, never by a NumPy scalar.
        assert type(i) is int
        self.calls.append(i)
        if self.log is not None:
            self.log.append((self.tag, i))
        row = self.rows[i]
        if isinstance(row, BaseException):
            # A fresh traceback each time: a reraised instance would keep
            # every earlier one, and with it this graph.
            raise row.with_traceback(None)
        return row
