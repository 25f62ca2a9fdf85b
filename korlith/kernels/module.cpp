// korlith._kernels: array kernels for korlith's own front.
//
// The contract modules take a graph object and call back into it once per
// node; these functions take the arrays themselves, check them once, and
// run with the interpreter lock released.  The results equal what the
// callback path gives on the same rows.
//
// The module keeps no state: its one setup step imports NumPy's C API.
#define KORLITH_KERNELS_DEFINES_NUMPY_API
#include "kernels.hpp"

namespace {

namespace kk = korlith::kernels;

#define KERNEL(name, doc) \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kk::name)), \
     METH_FASTCALL | METH_KEYWORDS, PyDoc_STR(doc)}

PyMethodDef methods[] = {
    KERNEL(edge_components,
           "edge_components(edges, n, n_jobs=1) -> ndarray\n"
           "\n"
           "For every node of 0..n-1, the smallest node id of its component in the\n"
           "undirected graph of the (m, 2) int32 or int64 array `edges`, as int64.\n"
           "`n_jobs` threads link the edges; the result does not depend on it."),
    KERNEL(csr_components,
           "csr_components(indptr, indices, labelled=None)\n"
           "    -> (component_of, order, starts, has_label)\n"
           "\n"
           "Breadth-first components of a CSR graph, rows followed as given:\n"
           "components in ascending order of their lowest node, members of\n"
           "component c in order[starts[c]:starts[c + 1]] in search order,\n"
           "component_of[v] = c, has_label[c] when c holds a node set in the\n"
           "bool or uint8 mask `labelled`."),
    KERNEL(csr_weak_components,
           "csr_weak_components(indptr, indices, labelled=None, n_jobs=1)\n"
           "    -> (component_of, has_label)\n"
           "\n"
           "Components of a CSR matrix whose every stored entry links its row and\n"
           "column both ways (a directed graph's weak components): component_of[v]\n"
           "is v's component as int32, components numbered in ascending order of\n"
           "their smallest node; has_label[c] when c holds a node set in the bool\n"
           "or uint8 mask `labelled`.  The result does not depend on `n_jobs`."),
    KERNEL(csr_propagate,
           "csr_propagate(indptr, indices, weights, labels, max_iterations=50000,\n"
           "              tolerance=1e-3) -> (sweeps, converged)\n"
           "\n"
           "Weighted label propagation over a CSR graph with float32 or float64\n"
           "weights, written into the int32 array `labels` in place (-1 marks an\n"
           "unlabelled node).  Returns the number of sweeps run and whether they\n"
           "stopped by themselves (False: max_iterations cut them short)."),
    KERNEL(contract_edges,
           "contract_edges(edges, n_jobs=1) -> ndarray\n"
           "\n"
           "The forest of the components of an (m, 2) array of non-negative ids:\n"
           "a (node, root) row, sorted by node, for every node of `edges` that is\n"
           "not the smallest id of its component, root being that smallest id."),
    KERNEL(label_sums,
           "label_sums(points, labels) -> (keys, counts, sums)\n"
           "\n"
           "Per label other than -1, ascending: the number of rows of the float64\n"
           "(n, d) array `points` with that label and their column sums, added in\n"
           "row order."),
    KERNEL(label_means,
           "label_means(points, labels) -> (keys, counts, sums, means)\n"
           "\n"
           "Per label other than -1, ascending: the number of rows of the float64\n"
           "(n, d) array `points` with that label, their column sums and their\n"
           "means, bit for bit as np.mean gives them (sums / counts is the means)."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KERNEL

int exec(PyObject*) {
    return PyArray_ImportNumPyAPI();
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "korlith._kernels",
    PyDoc_STR("Array kernels: graph components, label propagation and label sums on NumPy "
              "arrays, with the interpreter lock released."),
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kernels() { return PyModuleDef_Init(&definition); }
