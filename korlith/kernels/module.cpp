// korlith._kernels: array kernels for korlith's own front.
//
// The contract modules take a graph object and call back into it once per
// node; these functions take the arrays themselves, check them once, and
// run with the interpreter lock released.  The results equal what the
// callback path gives on the same rows.
//
// The module's one setup step imports NumPy's C API.  Its one state is the
// work sizes that decide how many threads a kernel uses, constants but for
// tests, which lower them through _set_thresholds.
#define KORLITH_KERNELS_DEFINES_NUMPY_API
#include "arguments.hpp"
#include "kernels.hpp"
#include "threads.hpp"

namespace {

namespace kk = korlith::kernels;

// _set_thresholds(edges_per_thread=None, nodes_per_thread=None,
//                 edges_between_checks=None) -> (old values)
// For tests only: small values send small inputs down the parallel paths
// and the Ctrl-C checks.  The old values come back so a fixture can put
// them back.
PyObject* set_thresholds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The order here is shared by `fields`, `wanted` and the returned tuple: index i means the
    // same threshold in each. A new threshold has to be added at the same position in all of them,
    // and the counts of 3 raised.
    static const char* const names[] = {"edges_per_thread", "nodes_per_thread",
                                        "edges_between_checks"};
    // No argument is required, so a call without any changes nothing and simply reports the
    // current values.
    static const kk::Signature signature{"_set_thresholds", names, 0};
    PyObject* arg[3];
    if (!kk::parse(signature, args, nargs, kwnames, arg)) {
        return nullptr;
    }
    // The fields are atomics because kernels run with the interpreter lock released and may read
    // them while this call writes. Holding the lock here does not keep those readers out.
    std::atomic<int64_t>* fields[] = {&kk::thresholds.edges_per_thread,
                                      &kk::thresholds.nodes_per_thread,
                                      &kk::thresholds.edges_between_checks};
    // New values are gathered and checked in full before any is stored. If the third argument is
    // bad, the first two thresholds are still as they were when the exception is raised.
    int64_t wanted[3] = {};
    for (int i = 0; i < 3; ++i) {
        // Starting from the current value means an omitted argument is stored back unchanged
        // below, with no separate case for it. Relaxed order is enough, as each threshold is a
        // number on its own and publishes no other data.
        wanted[i] = fields[i]->load(std::memory_order_relaxed);
        // A null entry is an argument that was not passed, None one passed explicitly; both keep
        // the present value.
        if (arg[i] && arg[i] != Py_None) {
            if (!kk::count_arg(arg[i], names[i], INT64_MAX, wanted[i])) {
                return nullptr;
            }
            // Zero gets its own check after count_arg. The message spells out "got 0" rather than
            // formatting the value, so it is right only as long as count_arg itself turns down
            // negative numbers.
            if (wanted[i] < 1) {
                PyErr_Format(PyExc_ValueError, "%s must be >= 1, got 0", names[i]);
                return nullptr;
            }
        }
    }
    // The snapshot has to come before the stores, or the caller would get back the new values and
    // have nothing to restore.
    const kk::Thresholds::Values old = kk::thresholds.now();
    // Each store is atomic but the three together are not: a kernel running at the same time may
    // see a new first value beside an old second one.
    for (int i = 0; i < 3; ++i) {
        fields[i]->store(wanted[i], std::memory_order_relaxed);
    }
    // The "L" format reads a long long from a variable argument list, where nothing converts the
    // type, and int64_t is plain long on some platforms; hence the casts. The tuple is in
    // parameter order, so passing it back with _set_thresholds(*old) restores all three.
    return Py_BuildValue("(LLL)", static_cast<long long>(old.edges_per_thread),
                         static_cast<long long>(old.nodes_per_thread),
                         static_cast<long long>(old.edges_between_checks));
}

// The flags tell CPython to call with (self, args, nargs, kwnames), so every kernel listed must
// have exactly that signature: the casts silence the compiler and a mismatch would show only when
// called. Going through void (*)() avoids the warning some compilers give for casts between unlike
// function types. The Python name is the C++ name spelled out, so renaming a kernel renames it for
// callers too.
#define KERNEL(name, doc) \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kk::name)), \
     METH_FASTCALL | METH_KEYWORDS, PyDoc_STR(doc)}

// CPython reads this table up to the null row, which must stay last. The defaults in the texts are
// documentation only: the kernels set their own, as knn_search does with breadth 64 and one
// thread, so a change there has to be repeated here. _set_thresholds is written out by hand
// because its Python name differs from the C++ one and it lives outside the kernels namespace.
PyMethodDef methods[] = {
    KERNEL(edge_components,
           "edge_components(edges, n, n_jobs=1) -> ndarray\n"
           "\n"
           "For every node of 0..n-1, the smallest node id of its component in the\n"
           "undirected graph of the (m, 2) int32 or int64 array `edges`, as int64.\n"
           "Up to `n_jobs` threads link the edges; the result does not depend on it.\n"
           "Ctrl-C is looked for every few million edges."),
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
    KERNEL(nearest_first,
           "nearest_first(indptr, indices, weights, sources, n_jobs=1) -> (visit, hops)\n"
           "\n"
           "Every node's shortest distance `hops` from any of the nodes `sources`\n"
           "along the CSR graph with non-negative float32 or float64 edge lengths\n"
           "(inf where none reaches), and `visit`, the nodes sorted by (hops, id);\n"
           "the same for every `n_jobs`."),
    KERNEL(csr_walk_step,
           "csr_walk_step(indptr, indices, shares, mass, seeded, out, n_jobs=1,\n"
           "              keep_empty=False, live=None, live_out=None) -> None\n"
           "\n"
           "One step of a walk absorbed at the nodes set in the mask `seeded`:\n"
           "out[i] = mass[i] there, elsewhere the sum of shares[j] * mass[indices[j]]\n"
           "over row i of the CSR matrix; `mass` and `out` are (n, classes) float32.\n"
           "With `keep_empty`, a row of `out` summing to 0 or less takes mass[i].\n"
           "`live` masks the rows of `mass` that may be nonzero (the others are\n"
           "skipped); `live_out` is set to that mask of `out`."),
    KERNEL(float32_copy,
           "float32_copy(values, n_jobs=1) -> copy\n"
           "\n"
           "The C-contiguous float64 (n, d) array `values` as a new float32 one,\n"
           "values.astype(np.float32), on `n_jobs` threads."),
    KERNEL(csr_walk_totals,
           "csr_walk_totals(mass, seeded, order=None) -> totals\n"
           "\n"
           "The float64 column sums of the float32 table `mass` over the rows not\n"
           "set in `seeded`, in row order (the rows order[0], order[1], ... when\n"
           "given), as NumPy's sum down the rows gives them."),
    KERNEL(csr_walk_settle,
           "csr_walk_settle(mass, seeded, labels, scale, n_jobs=1) -> None\n"
           "\n"
           "In place: each row of `mass` times the float32 `scale` (unless None),\n"
           "then made shares of its sum where that is positive and the row is not\n"
           "seeded; every other row 1 at its int32 label (all 0 for label -1)."),
    KERNEL(csr_walk_result,
           "csr_walk_result(out, seeded, labels, n_jobs=1, order=None) -> (labels, result)\n"
           "\n"
           "`result`, the float64 rows of `out` over their sums (rows summing to 0\n"
           "kept), and a copy of `labels` in which every unseeded node with a\n"
           "label takes its row's argmax, the first of equal largest values.\n"
           "With `order`, both are taken at the rows order[0], order[1], ..."),
    KERNEL(csr_walk_shares,
           "csr_walk_shares(indptr, distances, n_jobs=1) -> shares\n"
           "\n"
           "The walk's step chances over the rows of a CSR matrix of distances, in\n"
           "float32: each entry's pull (d_min / d)**2 over its row's sum of pulls,\n"
           "all the chance on the entries at distance 0 of a row that has some."),
    KERNEL(label_means,
           "label_means(points, labels) -> (keys, counts, sums, means)\n"
           "\n"
           "Per label other than -1, ascending: the number of rows of the float64\n"
           "(n, d) array `points` with that label, their column sums and their\n"
           "means, bit for bit as np.mean gives them (sums / counts is the means)."),
    {"_set_thresholds",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_thresholds)),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("_set_thresholds(edges_per_thread=None, nodes_per_thread=None,\n"
               "                edges_between_checks=None) -> (old values)\n"
               "\n"
               "For tests: the work sizes below which the kernels keep to fewer threads,\n"
               "and the edges linked between two looks for Ctrl-C.  None keeps a value.")},
    KERNEL(knn_graph,
           "knn_graph(points, k, n_jobs=1, seed=0, reordered=False)\n"
           "    -> (indices, distances) or (indices, distances, order)\n"
           "\n"
           "Approximate k nearest other points of every row of the (n, d) float32\n"
           "array `points`, by nearest-neighbour descent from random-projection\n"
           "trees: int32 ids and float32 Euclidean distances, shape (n, k), nearest\n"
           "first, -1 at infinity where fewer than k exist.  The same for every\n"
           "`n_jobs`.  With `reordered`, the same graph with its nodes renamed so\n"
           "that near points have near ids: row i is the row of point order[i],\n"
           "its ids the positions in `order` of the points they name."),
    KERNEL(knn_search,
           "knn_search(points, indptr, indices, queries, k, breadth=64, n_jobs=1)\n"
           "    -> (indices, distances)\n"
           "\n"
           "The k nearest rows of `points` to each row of `queries` (float32), by a\n"
           "best-first walk over the CSR graph (indptr, indices) of `points` that\n"
           "keeps the `breadth` nearest found."),
    KERNEL(symmetric_rows,
           "symmetric_rows(indices, distances, n_jobs=1, key=None)\n"
           "    -> (indptr, indices, distances)\n"
           "\n"
           "The CSR rows of the symmetric graph of (n, k) int32 neighbour ids and\n"
           "float32 distances: both directions of every edge, each pair once with\n"
           "its smaller distance, rows sorted by neighbour (by key[neighbour] with\n"
           "`key`, a permutation of 0..n-1), ids of -1 left out."),
    KERNEL(permuted_rows,
           "permuted_rows(indptr, indices, weights, visit, n_jobs=1)\n"
           "    -> (indptr, indices, weights)\n"
           "\n"
           "The CSR graph with node visit[j] renamed j: rows in the order `visit`,\n"
           "each row's renamed int32 ids ascending (equal ids in stored order) with\n"
           "their weights.  `visit` must name every node once."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KERNEL

// Runs when the module is executed on import. NumPy's C API is reached through a table of pointers
// that this call fills, so it must succeed before any kernel touches an array. It returns 0, or -1
// with an exception set, which is just what an exec slot must return; a failure therefore makes
// the import fail.
int exec(PyObject*) {
    return PyArray_ImportNumPyAPI();
}

// The second slot declares that the module does not support subinterpreters; the thresholds, for
// one, are shared by the whole process, so a change made in one interpreter would show in another.
// The zero slot ends the list.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The size of 0 says there is no per-module state; multi-phase initialisation, which the slots ask
// for, does not accept a negative size. With no state holding Python objects, the traverse, clear
// and free hooks stay null. The object must be static, as the import machinery keeps a pointer to
// it.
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

// The name must be PyInit_ followed by the last part of the module's dotted name, here _kernels,
// and it must be visible outside this file, hence its place after the unnamed namespace. It
// returns the definition rather than a finished module: the import system creates the module from
// it and then runs the exec slot.
PyMODINIT_FUNC PyInit__kernels() { return PyModuleDef_Init(&definition); }
