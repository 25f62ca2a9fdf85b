// symmetric_rows: the CSR rows of the symmetric graph of a k-NN table, the
// graph a propagation runs on.
#include "arguments.hpp"
#include "kernels.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace korlith::kernels {

namespace {

// A 2-D C-contiguous array of the given type and column count (-1: any).
bool table_arg(PyObject* obj, const char* name, int type, const char* type_name,
               Py_ssize_t rows, Py_ssize_t columns, const void*& data, Py_ssize_t& width) {
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array, got %.200s", name,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != 2 || PyArray_TYPE(array) != type ||
        !PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_Format(PyExc_ValueError, "%s must be a 2-D C-contiguous array of %s", name,
                     type_name);
        return false;
    }
    if ((rows >= 0 && PyArray_DIM(array, 0) != rows) ||
        (columns >= 0 && PyArray_DIM(array, 1) != columns)) {
        PyErr_Format(PyExc_ValueError, "%s has shape (%zd, %zd), expected (%zd, %zd)", name,
                     PyArray_DIM(array, 0), PyArray_DIM(array, 1), rows,
                     columns >= 0 ? columns : PyArray_DIM(array, 1));
        return false;
    }
    data = PyArray_DATA(array);
    width = PyArray_DIM(array, 1);
    return true;
}

const char* const symmetric_names[] = {"indices", "distances", "n_jobs"};
const Signature symmetric_signature{"symmetric_rows", symmetric_names, 2};

}  // namespace

PyObject* symmetric_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[3];
    const void* ind_data = nullptr;
    const void* dist_data = nullptr;
    Py_ssize_t k = 0;
    Py_ssize_t dist_k = 0;
    int threads = 1;
    if (!parse(symmetric_signature, args, nargs, kwnames, arg) ||
        !table_arg(arg[0], "indices", NPY_INT32, "int32 ids", -1, -1, ind_data, k)) {
        return nullptr;
    }
    const Py_ssize_t n = PyArray_DIM(reinterpret_cast<PyArrayObject*>(arg[0]), 0);
    if (!table_arg(arg[1], "distances", NPY_FLOAT32, "float32 values", n, k, dist_data, dist_k) ||
        !jobs_arg(arg[2], threads)) {
        return nullptr;
    }
    const auto* ind = static_cast<const int32_t*>(ind_data);
    const auto* dist = static_cast<const float*>(dist_data);
    Ref indptr = new_array(n + 1, NPY_INT64);
    if (!indptr) {
        return nullptr;
    }
    int64_t* starts = data_of<int64_t>(indptr);
    // Both directions of every edge, row by row; then each row sorted by
    // neighbour with the smaller distance of a pair kept once, in place.
    std::vector<std::pair<int32_t, float>> both;
    std::vector<int64_t> begin(static_cast<std::size_t>(n) + 1, 0);
    bool ok = without_gil([&](Failure& failure) {
        // One pass reads the ids and keeps what it read, so the rows are
        // built from checked values even if the caller's array changes.
        std::vector<int32_t> id(static_cast<std::size_t>(n * k));
        for (Py_ssize_t e = 0; e < n * k; ++e) {
            const int32_t j = ind[e];
            if (j >= n) {
                failure.set(PyExc_ValueError, "indices holds the id %d, outside 0..%zd", j, n - 1);
                return;
            }
            id[static_cast<std::size_t>(e)] = j;
            if (j >= 0) {
                ++begin[static_cast<std::size_t>(e / k) + 1];
                ++begin[static_cast<std::size_t>(j) + 1];
            }
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            begin[static_cast<std::size_t>(i) + 1] += begin[static_cast<std::size_t>(i)];
        }
        std::vector<int64_t> fill(begin.begin(), begin.end() - 1);
        both.resize(static_cast<std::size_t>(begin[static_cast<std::size_t>(n)]));
        for (Py_ssize_t e = 0; e < n * k; ++e) {
            const int32_t j = id[static_cast<std::size_t>(e)];
            if (j < 0) {
                continue;
            }
            const auto i = static_cast<int32_t>(e / k);
            const float w = dist[e];
            both[static_cast<std::size_t>(fill[static_cast<std::size_t>(i)]++)] = {j, w};
            both[static_cast<std::size_t>(fill[static_cast<std::size_t>(j)]++)] = {i, w};
        }
        run_threads(threads, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, threads, t, lo, hi);
            for (int64_t i = lo; i < hi; ++i) {
                auto* first = both.data() + begin[static_cast<std::size_t>(i)];
                auto* last = both.data() + begin[static_cast<std::size_t>(i) + 1];
                std::sort(first, last);
                auto* kept = first;
                for (auto* e = first; e < last; ++e) {
                    if (e == first || e->first != (kept - 1)->first) {
                        *kept++ = *e;
                    }
                }
                starts[i + 1] = kept - first;
            }
        });
        starts[0] = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            starts[i + 1] += starts[i];
        }
    });
    if (!ok) {
        return nullptr;
    }
    const auto m = static_cast<Py_ssize_t>(starts[n]);
    Ref column_array = new_array(m, NPY_INT32);
    Ref weight_array = new_array(m, NPY_FLOAT32);
    if (!column_array || !weight_array) {
        return nullptr;
    }
    int32_t* columns = data_of<int32_t>(column_array);
    float* weights = data_of<float>(weight_array);
    without_gil([&](Failure&) {
        run_threads(threads, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, threads, t, lo, hi);
            for (int64_t i = lo; i < hi; ++i) {
                const auto* from = both.data() + begin[static_cast<std::size_t>(i)];
                for (int64_t e = starts[i]; e < starts[i + 1]; ++e, ++from) {
                    columns[e] = from->first;
                    weights[e] = from->second;
                }
            }
        });
    });
    return PyTuple_Pack(3, indptr.get(), column_array.get(), weight_array.get());
}

}  // namespace korlith::kernels
