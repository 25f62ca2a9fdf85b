// permuted_rows: a CSR graph with its nodes renamed so that node visit[j]
// becomes node j, the form a sweep in the order `visit` runs on.
//
// In Python terms:
//
//     def permuted_rows(indptr, indices, weights, visit, n_jobs=1):
//         new = [0] * n
//         for j, v in enumerate(visit):
//             new[v] = j
//         rows = []
//         for v in visit:
//             row = [(new[indices[e]], e) for e in range(indptr[v], indptr[v + 1])]
//             rows.append(sorted(row))                # by new id, ties by position
//         return (cumulative row lengths, [u for row in rows for u, _ in row],
//                 [weights[e] for row in rows for _, e in row])
//
// which is NumPy's stable argsort of (row, new id) keys over the renamed
// entries, without its int64 arrays of keys, sources and orders: at 10**7
// nodes and 1.5 * 10**8 edges those took some 5 GB and most of the time.
// Here the extra memory is two int32 ids a node, each thread sorts the
// short rows of its own piece, and the ids come out as int32 (n < 2**31).
//
// `visit` is read once into a copy (and must name every node once); the
// graph's row bounds and ids are checked where they are read, since another
// thread may change them while the lock is released.
#include "arguments.hpp"
#include "csr_checks.hpp"
#include "kernels.hpp"
#include "renaming.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace korlith::kernels {

namespace {

// How many rows ahead the renaming asks for a row's bounds.
constexpr int64_t row_ahead = 8;

const char* const names[] = {"indptr", "indices", "weights", "visit", "n_jobs"};
const Signature signature{"permuted_rows", names, 4};

}  // namespace

PyObject* permuted_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[5];
    Csr csr;
    const void* weights = nullptr;
    Py_ssize_t weight_count = 0;
    int weight_width = 4;
    Ids visit;
    int threads = 1;
    if (!parse(signature, args, nargs, kwnames, arg) || !csr_args(arg[0], arg[1], csr) ||
        !reals_arg(arg[2], "weights", weights, weight_count, weight_width) ||
        !ids_arg(arg[3], "visit", visit) || !jobs_arg(arg[4], threads)) {
        return nullptr;
    }
    const int64_t n = csr.n;
    if (visit.size != n) {
        PyErr_Format(PyExc_ValueError, "visit must name each of the %lld nodes once, got %zd "
                     "entries", static_cast<long long>(n), visit.size);
        return nullptr;
    }
    Ref out_indptr = new_array(n + 1, NPY_INT64);
    if (!out_indptr) {
        return nullptr;
    }
    int64_t* starts = data_of<int64_t>(out_indptr);
    std::vector<int32_t> order;
    std::vector<int32_t> new_id;
    // The entries both arrays hold: every row bound is checked against it.
    const int64_t length = std::min<int64_t>(csr.indices.size, weight_count);
    bool ok = without_gil([&](Failure& failure) {
        with_csr(csr, [&](auto* indptr, auto*) {
            int64_t used = 0;
            if (!check_indptr(indptr, n, csr.indices.size, used, failure)) {
                return;
            }
            if (weight_count < used) {
                failure.set(PyExc_ValueError, "weights has %lld entries, indptr ends at %lld",
                            static_cast<long long>(weight_count), static_cast<long long>(used));
                return;
            }
            if (!with_ids(visit, [&](auto* v) { return renaming(v, n, "visit", order, new_id, failure); })) {
                return;
            }
            starts[0] = 0;
            for (int64_t j = 0; j < n; ++j) {
                const auto v = order[static_cast<std::size_t>(j)];
                const auto degree = static_cast<int64_t>(indptr[v + 1] - indptr[v]);
                if (degree < 0) {
                    failure.set(PyExc_ValueError, "indptr changed during the call");
                    return;
                }
                starts[j + 1] = starts[j] + degree;
            }
            if (starts[n] != used) {
                failure.set(PyExc_ValueError, "indptr changed during the call");
            }
        });
    });
    if (!ok) {
        return nullptr;
    }
    const int64_t m = starts[n];
    Ref column_array = new_array(m, NPY_INT32);
    Ref weight_array = new_array(m, weight_width == 4 ? NPY_FLOAT32 : NPY_FLOAT64);
    if (!column_array || !weight_array) {
        return nullptr;
    }
    int32_t* columns = data_of<int32_t>(column_array);
    void* out_weights = PyArray_DATA(reinterpret_cast<PyArrayObject*>(weight_array.get()));
    ok = without_gil([&](Failure& failure) {
        std::atomic<bool> changed{false};
        with_csr(csr, [&](auto* indptr, auto* indices) {
            with_reals(weights, weight_width, [&](auto* w) {
                using W = std::remove_cv_t<std::remove_pointer_t<decltype(w)>>;
                auto* to = static_cast<W*>(out_weights);
                const int pieces = threads_for(m, thresholds.now().edges_per_thread, threads);
                run_threads(pieces, [&](int t) {
                    int64_t lo = 0, hi = 0;
                    piece_of(n, pieces, t, lo, hi);
                    // (new id << 32 | position in the row): one sort puts the
                    // row in id order, equal ids in their stored order.
                    std::vector<uint64_t> keys;
                    for (int64_t j = lo; j < hi; ++j) {
                        // The rows are read in the new order, scattered over
                        // the graph: ask for a row a few ahead, and for the
                        // new ids of the next row's entries.
                        if (j + row_ahead < hi) {
                            const auto ahead = order[static_cast<std::size_t>(j + row_ahead)];
                            __builtin_prefetch(indptr + ahead);
                        }
                        if (j + 1 < hi) {
                            const auto next = order[static_cast<std::size_t>(j + 1)];
                            const auto from = static_cast<int64_t>(indptr[next]);
                            const auto to = static_cast<int64_t>(indptr[next + 1]);
                            if (0 <= from && from <= to && to <= length) {
                                for (int64_t e = from; e < to; ++e) {
                                    const auto u = static_cast<uint64_t>(indices[e]);
                                    if (u < static_cast<uint64_t>(n)) {
                                        __builtin_prefetch(new_id.data() + u);
                                    }
                                }
                                __builtin_prefetch(w + from);
                            }
                        }
                        const auto v = order[static_cast<std::size_t>(j)];
                        const auto first = static_cast<int64_t>(indptr[v]);
                        const auto last = static_cast<int64_t>(indptr[v + 1]);
                        if (first < 0 || first > last || last > length ||
                            last - first != starts[j + 1] - starts[j]) {
                            changed.store(true, std::memory_order_relaxed);
                            return;
                        }
                        keys.clear();
                        for (int64_t e = first; e < last; ++e) {
                            const auto u = static_cast<int64_t>(indices[e]);
                            if (static_cast<uint64_t>(u) >= static_cast<uint64_t>(n)) {
                                changed.store(true, std::memory_order_relaxed);
                                return;
                            }
                            keys.push_back(
                                static_cast<uint64_t>(new_id[static_cast<std::size_t>(u)]) << 32 |
                                static_cast<uint64_t>(e - first));
                        }
                        if (keys.size() <= 32) {
                            // Rows of a neighbour graph are short: insertion
                            // sort beats the general sort there.
                            for (std::size_t a = 1; a < keys.size(); ++a) {
                                const uint64_t key = keys[a];
                                std::size_t b = a;
                                for (; b > 0 && keys[b - 1] > key; --b) {
                                    keys[b] = keys[b - 1];
                                }
                                keys[b] = key;
                            }
                        } else {
                            std::sort(keys.begin(), keys.end());
                        }
                        int64_t at = starts[j];
                        for (const uint64_t key : keys) {
                            columns[at] = static_cast<int32_t>(key >> 32);
                            to[at] = w[first + static_cast<int64_t>(key & 0xffffffffu)];
                            ++at;
                        }
                    }
                });
            });
        });
        if (changed.load()) {
            failure.set(PyExc_ValueError,
                        "indptr or indices hold a row or a node index outside the graph of "
                        "%lld nodes (or changed during the call)",
                        static_cast<long long>(n));
        }
    });
    if (!ok) {
        return nullptr;
    }
    return PyTuple_Pack(3, out_indptr.get(), column_array.get(), weight_array.get());
}

}  // namespace korlith::kernels
