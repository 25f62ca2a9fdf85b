// Nearest centroids from blocks of distances.
//
// cluster_refine asks its metric for one distance at a time:
//
//     metric.pairwise([c], [row])[0][0]
//
// and each such call costs some hundred microseconds of argument checking in
// scikit-learn for a few nanoseconds of arithmetic.  scikit-learn's own
// compiled metrics compute `pairwise(X, Y)` as D[a, b] = dist(X[a], Y[b]) with
// one routine per pair, whatever the shapes, so one call on a centroid block
// and a row block gives bit for bit the distances of the single calls:
//
//               rows (Y) ->
//     centroids  +-----------------+
//        (X)     | dist(X[a],Y[b]) |  column b: every centroid against row b,
//         |      |                 |  scanned in table order with the same
//         v      +-----------------+  strict less-than as the single calls.
//
// The operands keep their order (centroid first in the noise step, other
// centroid first in the merge step) so an asymmetric rounding stays the same.
//
// A block may replace single calls only where nobody can tell the
// difference.  The rules, each checked by the caller through the functions
// below:
//
//   * the metric is a genuine scikit-learn metric (see `is_scikit_learn_metric`);
//   * every centroid is an exact float64 ndarray of d finite values, and every
//     row put into a block is finite: scikit-learn refuses NaN and infinity,
//     and which of several bad values it names depends on the order in which
//     the single calls would meet them, so anything non-finite is left to the
//     single calls, which raise exactly what they always raised;
//   * d > 0: with no columns scikit-learn's message quotes the block's shape;
//   * the working labels share no memory with a centroid or with `points`, so
//     a label written early cannot change what a later distance reads;
//   * rows are read straight from memory only when the exporter of `points`
//     runs no Python code for a buffer request (`exports_silently`).  The
//     single calls hand each row over as a wrapper sharing the view's one
//     export, so they no longer ask the exporter for anything themselves:
//     the rule is a margin kept from when each row was a fresh export.
#pragma once

#include "calls.hpp"
#include "ref.hpp"
#include "shortcut.hpp"
#include "views.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace korlith::densegrp {

namespace kf = korlith::frame;

inline kf::Name pairwise_name{"pairwise"};
inline kf::Name dist_metrics_module_name{"sklearn.metrics._dist_metrics"};

// Distances per block, and also the bound on a block of rows: 32 MiB each.
inline constexpr Py_ssize_t block_doubles = Py_ssize_t{1} << 22;

// How many rows of d values against k centroids fit one block.
inline Py_ssize_t rows_per_block(Py_ssize_t k, Py_ssize_t d) {
    return std::max<Py_ssize_t>(1, block_doubles / std::max(k, d));
}

// scikit-learn's compiled metrics whose distance is a pure function of the
// two vectors.  PyFuncDistance64 is left out: it calls a Python function per
// pair, which would see the difference.
inline constexpr std::string_view pure_metrics[] = {
    "EuclideanDistance64",      "ManhattanDistance64",   "ChebyshevDistance64",
    "MinkowskiDistance64",      "SEuclideanDistance64",  "MahalanobisDistance64",
    "HammingDistance64",        "CanberraDistance64",    "BrayCurtisDistance64",
    "JaccardDistance64",        "MatchingDistance64",    "DiceDistance64",
    "KulsinskiDistance64",      "RogersTanimotoDistance64", "RussellRaoDistance64",
    "SokalMichenerDistance64",  "SokalSneathDistance64", "HaversineDistance64",
};

// Whether `metric` is exactly an instance of one of the classes above.  The
// type must be
//   - named "sklearn.metrics._dist_metrics.<one of them>" and be the very
//     object that the loaded module `sklearn.metrics._dist_metrics` holds
//     under that name (the module is only looked up, never imported), so a
//     lookalike type elsewhere does not pass;
//   - a static, immutable type: no Python subclass (a heap type) can override
//     `pairwise`, nobody can assign a new `pairwise` to the class, and its
//     instances have no `__dict__` to shadow it.
// Anything else (a wrapper, a subclass, another library's metric, a rebound
// `DistanceMetric` returning its own objects) gets the single calls.
// Patching scikit-learn's internals behind its compiled classes is not
// guarded against.
inline bool is_scikit_learn_metric(PyObject* metric) {
    PyTypeObject* type = Py_TYPE(metric);
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 ||
        (type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) == 0 || type->tp_dictoffset != 0) {
        return false;
    }
    constexpr std::string_view prefix = "sklearn.metrics._dist_metrics.";
    const std::string_view name = type->tp_name;
    if (!name.starts_with(prefix)) {
        return false;
    }
    const std::string_view short_name = name.substr(prefix.size());
    if (std::find(std::begin(pure_metrics), std::end(pure_metrics), short_name) ==
        std::end(pure_metrics)) {
        return false;
    }
    kf::Ref module = kf::Ref::steal(PyImport_GetModule(dist_metrics_module_name.get()));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    PyObject* found = nullptr;
    // The short name ends the NUL-terminated tp_name.
    if (PyObject_GetOptionalAttrString(module.get(), short_name.data(), &found) < 0) {
        PyErr_Clear();
        return false;
    }
    kf::Ref owned = kf::Ref::steal(found);
    return found == reinterpret_cast<PyObject*>(type);
}

// Whether a buffer request on `obj` runs no Python code: a type written in C,
// or a Python subclass of one that kept its buffer slots (an ndarray subclass
// without `__buffer__`).
inline bool exports_silently(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyTypeObject* base = type;
    while (base != nullptr && (base->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) {
        base = base->tp_base;
    }
    if (base == type) {
        return true;
    }
    if (base == nullptr) {
        return false;
    }
    const PyBufferProcs* mine = type->tp_as_buffer;
    const PyBufferProcs* theirs = base->tp_as_buffer;
    return mine != nullptr && theirs != nullptr && mine->bf_getbuffer == theirs->bf_getbuffer &&
           mine->bf_releasebuffer == theirs->bf_releasebuffer;
}

// The bytes a strided run of `count` items of `item` bytes touches.
struct Span {
    uintptr_t lo = 0;
    uintptr_t hi = 0;

    static Span of(const char* data, Py_ssize_t count, Py_ssize_t stride, Py_ssize_t item) {
        if (count <= 0 || data == nullptr) {
            return {};
        }
        const auto start = reinterpret_cast<uintptr_t>(data);
        const auto reach = static_cast<intptr_t>((count - 1) * stride);
        const uintptr_t first = reach < 0 ? start + reach : start;
        const uintptr_t last = reach < 0 ? start : start + reach;
        return {first, last + static_cast<uintptr_t>(item)};
    }
    bool overlaps(const Span& other) const {
        return lo < hi && other.lo < other.hi && lo < other.hi && other.lo < hi;
    }
};

inline bool all_finite(const double* values, Py_ssize_t count) {
    for (Py_ssize_t j = 0; j < count; ++j) {
        if (!std::isfinite(values[j])) {
            return false;
        }
    }
    return true;
}

// A C-contiguous float64 array made through NumPy's C API: nothing a caller
// could rebind takes part in it.
inline kf::Ref new_matrix(Py_ssize_t rows, Py_ssize_t cols) {
    npy_intp dims[2] = {rows, cols};
    return kf::Ref::steal(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
}

inline double* matrix_data(const kf::Ref& m) {
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(m.get())));
}

// The d values of a centroid, if it is one that scikit-learn would take in
// as it stands (an exact, native float64 ndarray of d finite values) and
// that lies outside `avoid`; copied to `out`.  False leaves the step to the
// single calls.
inline bool copy_plain_centroid(PyObject* centroid, Py_ssize_t d, const Span& avoid,
                                double* out) {
    if (!PyArray_CheckExact(centroid)) {
        return false;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(centroid);
    if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(a) ||
        PyArray_DIM(a, 0) != d) {
        return false;
    }
    const char* data = PyArray_BYTES(a);
    const Py_ssize_t stride = PyArray_STRIDE(a, 0);
    if (Span::of(data, d, stride, sizeof(double)).overlaps(avoid)) {
        return false;
    }
    for (Py_ssize_t j = 0; j < d; ++j) {
        std::memcpy(out + j, data + j * stride, sizeof(double));
    }
    return all_finite(out, d);
}

// `metric.pairwise(X, Y)` for X (k centroids) and Y (m rows); for each row b
// writes to nearest[b] the label of the first centroid whose distance is
// strictly below every earlier one, or -1 when none is below infinity.
// `declined` when the metric answered with something other than the
// expected k-by-m float64 matrix: the rows of the block go through the
// single calls instead.  Kept out of line: inlined into the noise step, its
// scan was measured a little slower.
[[gnu::noinline]] inline Shortcut nearest_in_block(PyObject* metric, PyObject* X, PyObject* Y,
                                                  const std::vector<int32_t>& x_labels,
                                                  Py_ssize_t m, std::vector<double>& best,
                                                  std::vector<int32_t>& nearest) {
    const auto k = static_cast<Py_ssize_t>(x_labels.size());
    kf::Ref result = kf::call_method(metric, pairwise_name, {X, Y});
    if (!result) {
        return Shortcut::failed;
    }
    if (!PyArray_Check(result.get())) {
        return Shortcut::declined;
    }
    auto* r = reinterpret_cast<PyArrayObject*>(result.get());
    if (PyArray_NDIM(r) != 2 || PyArray_DIM(r, 0) != k || PyArray_DIM(r, 1) != m ||
        PyArray_TYPE(r) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(r)) {
        return Shortcut::declined;
    }
    kf::ArrayView<kf::Double, 2, false> D;
    if (!D.assign(result.get())) {
        return Shortcut::failed;
    }
    best.assign(static_cast<std::size_t>(m), std::numeric_limits<double>::infinity());
    nearest.assign(static_cast<std::size_t>(m), -1);
    // Centroid by centroid, so memory is read along its rows; every column
    // still meets its centroids in table order.
    for (Py_ssize_t a = 0; a < k; ++a) {
        const int32_t label = x_labels[static_cast<std::size_t>(a)];
        for (Py_ssize_t b = 0; b < m; ++b) {
            const double v = D(a, b);
            if (v < best[static_cast<std::size_t>(b)]) {
                best[static_cast<std::size_t>(b)] = v;
                nearest[static_cast<std::size_t>(b)] = label;
            }
        }
    }
    return Shortcut::taken;
}

}  // namespace korlith::densegrp
