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

// How many rows ahead the renaming asks for a row's entries (and twice as
// many for its bounds), and for the new ids of its ends.
constexpr int64_t row_ahead = 8;
constexpr int64_t ends_ahead = 2;
// Rows up to this long (those of a neighbour graph) are put in order by
// ranks; longer ones by a sort.
constexpr int64_t short_row = 32;

const char* const names[] = {"indptr", "indices", "weights", "visit", "n_jobs"};
const Signature signature{"permuted_rows", names, 4};

// indptr and the length of weights checked, visit checked and turned into
// `order` and `new_id`, and the row starts of the renamed graph, one after
// the other on one thread: each check names the first fault it meets.
template <class IP, class S>
bool renamed_starts(const IP* indptr, int64_t n, int64_t length, int64_t weight_count,
                    const S* visit, std::vector<int32_t>& order, std::vector<int32_t>& new_id,
                    int64_t* starts, Failure& failure) {
    int64_t used = 0;
    if (!check_indptr(indptr, n, length, used, failure)) {
        return false;
    }
    if (weight_count < used) {
        failure.set(PyExc_ValueError, "weights has %lld entries, indptr ends at %lld",
                    static_cast<long long>(weight_count), static_cast<long long>(used));
        return false;
    }
    if (!renaming(visit, n, "visit", order, new_id, failure)) {
        return false;
    }
    starts[0] = 0;
    for (int64_t j = 0; j < n; ++j) {
        const auto v = order[static_cast<std::size_t>(j)];
        const auto degree = static_cast<int64_t>(indptr[v + 1] - indptr[v]);
        if (degree < 0) {
            failure.set(PyExc_ValueError, "indptr changed during the call");
            return false;
        }
        starts[j + 1] = starts[j] + degree;
    }
    if (starts[n] != used) {
        failure.set(PyExc_ValueError, "indptr changed during the call");
        return false;
    }
    return true;
}

// renamed_starts on `threads` threads, in two passes over visit: the first
// copies it, names the new ids and takes the degrees, the second sees that
// every node kept the id it was given (a node named twice keeps only one)
// and adds the degrees up.  On one thread these took a tenth of the whole
// call at 10**6 nodes.  Only on a fault does it all run again as above, for
// the message.
template <class IP, class S>
bool renamed_starts_on_threads(const IP* indptr, int64_t n, int64_t length, int64_t weight_count,
                               const S* visit, int threads, std::vector<int32_t>& order_list,
                               std::vector<int32_t>& new_id_list, int64_t* starts,
                               Failure& failure) {
    const auto again = [&] {
        return renamed_starts(indptr, n, length, weight_count, visit, order_list, new_id_list,
                              starts, failure);
    };
    const auto used = static_cast<int64_t>(indptr[n]);
    if (!indptr_ends_within(indptr, used, std::min(length, weight_count))) {
        return again();
    }
    order_list.resize(static_cast<std::size_t>(n));
    new_id_list.resize(static_cast<std::size_t>(n));
    int32_t* const order = order_list.data();
    int32_t* const new_id = new_id_list.data();
    std::vector<uint8_t> good(static_cast<std::size_t>(threads), 0);
    std::vector<int64_t> sums(static_cast<std::size_t>(threads), 0);
    run_threads(threads, [&](int t) {
        int64_t lo = 0, hi = 0;
        piece_of(n, threads, t, lo, hi);
        bool fine = indptr_rises(indptr, lo, hi);
        int64_t sum = 0;
        for (int64_t j = lo; j < hi && fine; ++j) {
            // Each node's bounds and new id lie at random: ask ahead.
            if (j + 2 * row_ahead < hi) {
                const auto ahead = static_cast<uint64_t>(visit[j + 2 * row_ahead]);
                if (ahead < static_cast<uint64_t>(n)) {
                    __builtin_prefetch(indptr + ahead);
                    __builtin_prefetch(new_id + ahead, 1);
                }
            }
            const auto v = static_cast<int64_t>(visit[j]);
            if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(n)) {
                fine = false;
                break;
            }
            order[j] = static_cast<int32_t>(v);
            // A node named twice is written by two threads.
            std::atomic_ref<int32_t>(new_id[v]).store(static_cast<int32_t>(j),
                                                      std::memory_order_relaxed);
            const auto degree = static_cast<int64_t>(indptr[v + 1] - indptr[v]);
            fine &= degree >= 0;
            starts[j + 1] = degree;
            sum += degree;
        }
        good[static_cast<std::size_t>(t)] = fine;
        sums[static_cast<std::size_t>(t)] = sum;
    });
    int64_t total = 0;
    for (int t = 0; t < threads; ++t) {
        // The piece's first start, for the second pass.
        const int64_t sum = sums[static_cast<std::size_t>(t)];
        sums[static_cast<std::size_t>(t)] = total;
        total += sum;
    }
    if (std::find(good.begin(), good.end(), 0) != good.end() || total != used) {
        return again();
    }
    run_threads(threads, [&](int t) {
        int64_t lo = 0, hi = 0;
        piece_of(n, threads, t, lo, hi);
        bool fine = true;
        int64_t at = sums[static_cast<std::size_t>(t)];
        for (int64_t j = lo; j < hi; ++j) {
            if (j + 2 * row_ahead < hi) {
                __builtin_prefetch(new_id + order[j + 2 * row_ahead]);
            }
            fine &= std::atomic_ref<int32_t>(new_id[order[j]]).load(std::memory_order_relaxed) ==
                    static_cast<int32_t>(j);
            at += starts[j + 1];
            starts[j + 1] = at;
        }
        good[static_cast<std::size_t>(t)] = fine;
    });
    starts[0] = 0;
    if (std::find(good.begin(), good.end(), 0) != good.end()) {
        return again();
    }
    return true;
}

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
            with_ids(visit, [&](auto* v) {
                const int pieces = threads_for(static_cast<int64_t>(indptr[n]),
                                               thresholds.now().edges_per_thread, threads);
                if (pieces > 1) {
                    renamed_starts_on_threads(indptr, n, csr.indices.size, weight_count, v,
                                              pieces, order, new_id, starts,
                                              failure);
                } else {
                    renamed_starts(indptr, n, csr.indices.size, weight_count, v, order,
                                   new_id, starts, failure);
                }
            });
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
                    std::vector<uint64_t> keys;
                    for (int64_t j = lo; j < hi; ++j) {
                        // The rows are read in the new order, scattered over
                        // the graph: ask for a row's bounds, then its
                        // entries, then the new ids of its ends, each a few
                        // rows before they are read.
                        if (j + 2 * row_ahead < hi) {
                            __builtin_prefetch(
                                indptr + order[static_cast<std::size_t>(j + 2 * row_ahead)]);
                        }
                        if (j + row_ahead < hi) {
                            const auto ahead = order[static_cast<std::size_t>(j + row_ahead)];
                            const auto from = static_cast<int64_t>(indptr[ahead]);
                            const auto to = static_cast<int64_t>(indptr[ahead + 1]);
                            if (0 <= from && from < to && to <= length) {
                                __builtin_prefetch(indices + from);
                                __builtin_prefetch(indices + to - 1);
                                __builtin_prefetch(w + from);
                                __builtin_prefetch(w + to - 1);
                            }
                        }
                        if (j + ends_ahead < hi) {
                            const auto next = order[static_cast<std::size_t>(j + ends_ahead)];
                            const auto from = static_cast<int64_t>(indptr[next]);
                            const auto to = static_cast<int64_t>(indptr[next + 1]);
                            if (0 <= from && from <= to && to <= length) {
                                for (int64_t e = from; e < to; ++e) {
                                    const auto u = static_cast<uint64_t>(indices[e]);
                                    if (u < static_cast<uint64_t>(n)) {
                                        __builtin_prefetch(new_id.data() + u);
                                    }
                                }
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
                        const int64_t size = last - first;
                        const int64_t at = starts[j];
                        if (size <= short_row) {
                            // Each entry goes straight to its place: its rank
                            // among the row's (new id, position) pairs.  No
                            // branch guesses wrong, where an insertion sort
                            // guessed wrong once an entry.
                            int32_t ids[short_row];
                            for (int64_t i = 0; i < size; ++i) {
                                const auto u = static_cast<int64_t>(indices[first + i]);
                                if (static_cast<uint64_t>(u) >= static_cast<uint64_t>(n)) {
                                    changed.store(true, std::memory_order_relaxed);
                                    return;
                                }
                                ids[i] = new_id[static_cast<std::size_t>(u)];
                            }
                            for (int64_t i = 0; i < size; ++i) {
                                const int32_t id = ids[i];
                                int64_t rank = 0;
                                for (int64_t k = 0; k < size; ++k) {
                                    rank += ids[k] < id;
                                }
                                for (int64_t k = 0; k < i; ++k) {
                                    rank += ids[k] == id;
                                }
                                columns[at + rank] = id;
                                to[at + rank] = w[first + i];
                            }
                            continue;
                        }
                        // (new id << 32 | position in the row): one sort puts
                        // the row in id order, equal ids in their stored order.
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
                        std::sort(keys.begin(), keys.end());
                        for (std::size_t i = 0; i < keys.size(); ++i) {
                            columns[at + static_cast<int64_t>(i)] =
                                static_cast<int32_t>(keys[i] >> 32);
                            to[at + static_cast<int64_t>(i)] =
                                w[first + static_cast<int64_t>(keys[i] & 0xffffffffu)];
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
