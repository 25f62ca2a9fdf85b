// The functions the module offers, one per source file.  Each is a plain
// METH_FASTCALL | METH_KEYWORDS entry point.
#pragma once

#include "numpy_api.hpp"

namespace korlith::kernels {

// Labels are the smallest id in each component: edges (0,2) and (2,3) with n = 4 give 0, 1, 0, 0.
// An id outside 0..n-1 raises ValueError, and the partly linked result is dropped, not returned.
PyObject* edge_components(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* contract_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* csr_components(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* csr_weak_components(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* csr_propagate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* csr_walk_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Threads split the table by element count, not by row, so a few very long rows are still shared
// out.
PyObject* float32_copy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* csr_walk_totals(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* csr_walk_settle(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* csr_walk_result(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* csr_walk_shares(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* nearest_first(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* label_means(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Returns indices and square-rooted distances, plus the row order when `reordered` is true, so
// callers must unpack two or three arrays. A point is not its own neighbour; slots without a
// candidate hold -1 at infinity, so 3 finite points with k = 5 give two neighbours and three empty
// slots per row.
PyObject* knn_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* knn_search(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* permuted_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* symmetric_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace korlith::kernels
