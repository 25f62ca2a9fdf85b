// symmetric_rows: the CSR rows of the symmetric graph of a k-NN table, the
// graph a propagation runs on.
#include "arguments.hpp"
#include "kernels.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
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
    const int64_t entries = static_cast<int64_t>(n) * k;
    const int pieces = threads_for(entries, thresholds.now().edges_per_thread, threads);
    Ref indptr = new_array(n + 1, NPY_INT64);
    if (!indptr) {
        return nullptr;
    }
    int64_t* starts = data_of<int64_t>(indptr);
    // Rows lo..hi belong to one thread, which alone counts and fills them,
    // reading the whole table for the entries that land there: no row is
    // written by two threads, so there is no atomic add and no lock, and each
    // row is filled in the order of the table, as one thread would fill it.
    std::vector<int64_t> begin(static_cast<std::size_t>(n) + 1, 0);
    bool ok = without_gil([&](Failure& failure) {
        // The first bad id in array order, as one thread would find it.
        std::vector<int64_t> bad(static_cast<std::size_t>(pieces), entries);
        run_threads(pieces, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, pieces, t, lo, hi);
            for (int64_t e = 0; e < entries; ++e) {
                const int32_t j = ind[e];
                if (j >= n) {
                    bad[static_cast<std::size_t>(t)] = e;
                    return;
                }
                if (j >= 0) {
                    const int64_t i = e / k;
                    if (i >= lo && i < hi) {
                        ++begin[static_cast<std::size_t>(i) + 1];
                    }
                    if (j >= lo && j < hi) {
                        ++begin[static_cast<std::size_t>(j) + 1];
                    }
                }
            }
        });
        const int64_t first_bad = *std::min_element(bad.begin(), bad.end());
        if (first_bad < entries) {
            failure.set(PyExc_ValueError, "indices holds the id %d, outside 0..%zd",
                        ind[first_bad], n - 1);
            return;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            begin[static_cast<std::size_t>(i) + 1] += begin[static_cast<std::size_t>(i)];
        }
    });
    if (!ok) {
        return nullptr;
    }
    // The entries are (id, distance bits) pairs in one int32 array, which
    // becomes the ids once the distances are copied out: one random write
    // per entry while filling, and no second array of the full size.
    const int64_t capacity = begin[static_cast<std::size_t>(n)];
    Ref column_array = new_array(2 * capacity, NPY_INT32);
    if (!column_array) {
        return nullptr;
    }
    int32_t* slots = data_of<int32_t>(column_array);
    std::vector<int64_t> packed_end(static_cast<std::size_t>(pieces));
    ok = without_gil([&](Failure& failure) {
        std::atomic<bool> changed{false};
        {
            std::vector<int64_t> fill(begin.begin(), begin.end() - 1);
            run_threads(pieces, [&](int t) {
                int64_t lo = 0, hi = 0;
                piece_of(n, pieces, t, lo, hi);
                auto place = [&](int64_t row, int32_t id, int32_t w) {
                    const int64_t at = fill[static_cast<std::size_t>(row)]++;
                    if (at >= begin[static_cast<std::size_t>(row) + 1]) {
                        return false;
                    }
                    slots[2 * at] = id;
                    slots[2 * at + 1] = w;
                    return true;
                };
                for (int64_t e = 0; e < entries; ++e) {
                    // Read again: the array may have changed since it was counted.
                    const int32_t j = ind[e];
                    if (j < 0) {
                        continue;
                    }
                    const auto i = static_cast<int32_t>(e / k);
                    const bool mine = i >= lo && i < hi;
                    if (j >= n) {
                        if (mine) {
                            changed.store(true, std::memory_order_relaxed);
                            return;
                        }
                        continue;
                    }
                    const bool theirs = j >= lo && j < hi;
                    if (!mine && !theirs) {
                        continue;
                    }
                    const int32_t w = std::bit_cast<int32_t>(dist[e]);
                    if ((mine && !place(i, j, w)) || (theirs && !place(j, i, w))) {
                        changed.store(true, std::memory_order_relaxed);
                        return;
                    }
                }
            });
            // A row left short means an id changed between the two passes.
            for (Py_ssize_t i = 0; i < n && !changed.load(); ++i) {
                if (fill[static_cast<std::size_t>(i)] != begin[static_cast<std::size_t>(i) + 1]) {
                    changed.store(true);
                }
            }
        }
        if (changed.load()) {
            failure.set(PyExc_ValueError, "indices changed during the call");
            return;
        }
        // Each piece sorts its rows and packs them at the front of its own
        // span; the spans are then moved together, in order.
        run_threads(pieces, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, pieces, t, lo, hi);
            std::vector<std::pair<int32_t, float>> row;
            int64_t to = begin[static_cast<std::size_t>(lo)];
            for (int64_t i = lo; i < hi; ++i) {
                row.clear();
                for (int64_t e = begin[static_cast<std::size_t>(i)];
                     e < begin[static_cast<std::size_t>(i) + 1]; ++e) {
                    row.push_back({slots[2 * e], std::bit_cast<float>(slots[2 * e + 1])});
                }
                std::sort(row.begin(), row.end());
                const int64_t from = to;
                for (std::size_t e = 0; e < row.size(); ++e) {
                    if (e == 0 || row[e].first != row[e - 1].first) {
                        slots[2 * to] = row[e].first;
                        slots[2 * to + 1] = std::bit_cast<int32_t>(row[e].second);
                        ++to;
                    }
                }
                starts[i + 1] = to - from;
            }
            packed_end[static_cast<std::size_t>(t)] = to;
        });
        starts[0] = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            starts[i + 1] += starts[i];
        }
        for (int t = 1; t < pieces; ++t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, pieces, t, lo, hi);
            const int64_t from = begin[static_cast<std::size_t>(lo)];
            std::memmove(slots + 2 * starts[lo], slots + 2 * from,
                         static_cast<std::size_t>(packed_end[static_cast<std::size_t>(t)] - from) *
                             2 * sizeof(int32_t));
        }
    });
    if (!ok) {
        return nullptr;
    }
    const int64_t m = starts[n];
    Ref weight_array = new_array(m, NPY_FLOAT32);
    if (!weight_array) {
        return nullptr;
    }
    float* weights = data_of<float>(weight_array);
    without_gil([&](Failure&) {
        run_threads(pieces, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(m, pieces, t, lo, hi);
            for (int64_t e = lo; e < hi; ++e) {
                weights[e] = std::bit_cast<float>(slots[2 * e + 1]);
            }
        });
        // In place, front to back: entry e moves from 2e to e.
        for (int64_t e = 0; e < m; ++e) {
            slots[e] = slots[2 * e];
        }
    });
    // Give back the room of the distances and of the repeated pairs.
    npy_intp size[1] = {static_cast<npy_intp>(m)};
    PyArray_Dims shape = {size, 1};
    Ref done = Ref::steal(PyArray_Resize(reinterpret_cast<PyArrayObject*>(column_array.get()),
                                         &shape, 0, NPY_CORDER));
    if (!done) {
        return nullptr;
    }
    return PyTuple_Pack(3, indptr.get(), column_array.get(), weight_array.get());
}

}  // namespace korlith::kernels
