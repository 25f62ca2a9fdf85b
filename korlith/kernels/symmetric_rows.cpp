// symmetric_rows: the CSR rows of the symmetric graph of a k-NN table, the
// graph a propagation runs on.
#include "arguments.hpp"
#include "kernels.hpp"
#include "renaming.hpp"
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

// `key`, a permutation of the nodes, orders the rows by key[neighbour]
// instead of by neighbour: a graph whose nodes were renamed for locality
// keeps the rows, entry for entry, of the graph before the renaming.
// Whether a row names a node of lo..lo + span - 1: one pass of compares
// without a branch, so that a thread skips at once the many rows of others
// that give it nothing.  An id out of range names none; the row's owner
// finds it.
inline bool points_into(const int32_t* row, Py_ssize_t k, int64_t lo, uint64_t span) {
    bool any = false;
    for (Py_ssize_t c = 0; c < k; ++c) {
        any |= static_cast<uint64_t>(static_cast<int64_t>(row[c]) - lo) < span;
    }
    return any;
}

const char* const symmetric_names[] = {"indices", "distances", "n_jobs", "key"};
const Signature symmetric_signature{"symmetric_rows", symmetric_names, 2};

}  // namespace

PyObject* symmetric_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[4];
    Ids key;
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
    const bool keyed = arg[3] && arg[3] != Py_None;
    if (!table_arg(arg[1], "distances", NPY_FLOAT32, "float32 values", n, k, dist_data, dist_k) ||
        !jobs_arg(arg[2], threads) || (keyed && !ids_arg(arg[3], "key", key))) {
        return nullptr;
    }
    if (keyed && key.size != n) {
        PyErr_Format(PyExc_ValueError, "key must name each of the %zd nodes once, got %zd entries",
                     n, key.size);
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
    // Rows lo..hi belong to one thread, which alone counts and fills them:
    // its own table rows give their entries, and a scan of the whole table
    // picks out the entries that point into its rows.  No row is written by
    // two threads, so there is no atomic add and no lock; the scan is a
    // compare per entry, which is cheap beside the scattered writes.
    std::vector<int64_t> begin(static_cast<std::size_t>(n) + 1, 0);
    // key_of[id] sorts a row; id_of takes it back to the id.
    std::vector<int32_t> key_of;
    std::vector<int32_t> id_of;
    bool ok = without_gil([&](Failure& failure) {
        if (keyed && !with_ids(key, [&](auto* names) { return renaming(names, n, "key", key_of, id_of, failure); })) {
            return;
        }
        // The first bad id in array order, as one thread would find it.
        std::vector<int64_t> bad(static_cast<std::size_t>(pieces), entries);
        run_threads(pieces, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, pieces, t, lo, hi);
            const auto span = static_cast<uint64_t>(hi - lo);
            int64_t* count = begin.data() + 1;
            for (int64_t i = 0; i < n; ++i) {
                const int32_t* row = ind + i * k;
                const bool mine = i >= lo && i < hi;
                if (!mine && !points_into(row, k, lo, span)) {
                    continue;
                }
                for (Py_ssize_t c = 0; c < k; ++c) {
                    const int32_t j = row[c];
                    if (j >= n) {
                        bad[static_cast<std::size_t>(t)] = i * k + c;
                        return;
                    }
                    if (j < 0) {
                        continue;
                    }
                    if (mine) {
                        ++count[i];
                    }
                    if (static_cast<uint64_t>(j - lo) < span) {
                        ++count[j];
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
    // Each entry is one 64-bit slot, the id above the distance's bits in an
    // order-keeping form: sorting a row's slots as integers puts it in id
    // order, each id's smallest distance first.  The same array later holds
    // the ids alone, so there is one random write per entry while filling and
    // no second array of the full size.
    const int64_t capacity = begin[static_cast<std::size_t>(n)];
    Ref column_array = new_array(2 * capacity, NPY_INT32);
    if (!column_array) {
        return nullptr;
    }
    auto* slots = reinterpret_cast<uint64_t*>(data_of<int32_t>(column_array));
    auto slot_of = [](int32_t id, float w) {
        const auto bits = std::bit_cast<uint32_t>(w);
        const uint32_t key = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
        return static_cast<uint64_t>(static_cast<uint32_t>(id)) << 32 | key;
    };
    auto distance_of = [](uint64_t slot) {
        const auto key = static_cast<uint32_t>(slot);
        return std::bit_cast<float>((key & 0x80000000u) ? key & 0x7fffffffu : ~key);
    };
    std::vector<int64_t> unique_end(static_cast<std::size_t>(pieces));
    ok = without_gil([&](Failure& failure) {
        std::atomic<bool> changed{false};
        run_threads(pieces, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, pieces, t, lo, hi);
            const auto span = static_cast<uint64_t>(hi - lo);
            std::vector<int64_t> fill(begin.begin() + lo, begin.begin() + hi);
            auto place = [&](int64_t row, int32_t id, float w) {
                const int64_t at = fill[static_cast<std::size_t>(row - lo)]++;
                if (at >= begin[static_cast<std::size_t>(row) + 1]) {
                    return false;
                }
                slots[at] = slot_of(keyed ? key_of[static_cast<std::size_t>(id)] : id, w);
                return true;
            };
            for (int64_t i = 0; i < n; ++i) {
                const int32_t* row = ind + i * k;
                const float* row_dist = dist + i * k;
                const bool mine = i >= lo && i < hi;
                if (!mine && !points_into(row, k, lo, span)) {
                    continue;
                }
                for (Py_ssize_t c = 0; c < k; ++c) {
                    // Read again: the array may have changed since it was counted.
                    const int32_t j = row[c];
                    if (j < 0) {
                        continue;
                    }
                    if (j >= n) {
                        if (mine) {
                            changed.store(true, std::memory_order_relaxed);
                            return;
                        }
                        continue;
                    }
                    const bool theirs = static_cast<uint64_t>(j - lo) < span;
                    if (!mine && !theirs) {
                        continue;
                    }
                    const float w = row_dist[c];
                    if ((mine && !place(i, j, w)) ||
                        (theirs && !place(j, static_cast<int32_t>(i), w))) {
                        changed.store(true, std::memory_order_relaxed);
                        return;
                    }
                }
            }
            // A row left short means an id changed between the two passes.
            for (int64_t i = lo; i < hi; ++i) {
                const int64_t end = begin[static_cast<std::size_t>(i) + 1];
                if (fill[static_cast<std::size_t>(i - lo)] != end) {
                    changed.store(true, std::memory_order_relaxed);
                    return;
                }
            }
            // Each row sorted in place and its repeated ids dropped, at the
            // front of its own span; its length goes to starts[i + 1].
            for (int64_t i = lo; i < hi; ++i) {
                uint64_t* first = slots + begin[static_cast<std::size_t>(i)];
                uint64_t* last = slots + begin[static_cast<std::size_t>(i) + 1];
                if (last - first <= 32) {
                    for (uint64_t* a = first + 1; a < last; ++a) {
                        const uint64_t v = *a;
                        uint64_t* b = a;
                        for (; b > first && *(b - 1) > v; --b) {
                            *b = *(b - 1);
                        }
                        *b = v;
                    }
                } else {
                    std::sort(first, last);
                }
                uint64_t* to = first;
                for (uint64_t* a = first; a < last; ++a) {
                    if (a == first || (*a >> 32) != (*(to - 1) >> 32)) {
                        *to++ = *a;
                    }
                }
                starts[i + 1] = to - first;
            }
        });
        if (changed.load()) {
            failure.set(PyExc_ValueError, "indices changed during the call");
            return;
        }
        starts[0] = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            starts[i + 1] += starts[i];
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
    auto* ids = data_of<int32_t>(column_array);
    without_gil([&](Failure&) {
        run_threads(pieces, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, pieces, t, lo, hi);
            for (int64_t i = lo; i < hi; ++i) {
                const uint64_t* from = slots + begin[static_cast<std::size_t>(i)];
                float* to = weights + starts[i];
                for (int64_t e = 0; e < starts[i + 1] - starts[i]; ++e) {
                    to[e] = distance_of(from[e]);
                }
            }
        });
        // The ids move down in place, row i from slot begin[i] (int32 2 *
        // begin[i]) to id starts[i] <= begin[i].  A block of rows whose ids
        // end at or before the first int32 its slots start at can move on
        // several threads at once: its writes touch neither its own slots
        // nor those of the rows after it, only those of rows already moved.
        for (int64_t lo = 0; lo < n;) {
            const int64_t reach = 2 * begin[static_cast<std::size_t>(lo)];
            // The last row whose ids end within reach, at least one row.
            int64_t hi = std::upper_bound(starts + lo + 1, starts + n + 1, reach) - starts - 1;
            hi = std::max(hi, lo + 1);
            const int block_pieces =
                threads_for(starts[hi] - starts[lo], thresholds.now().edges_per_thread, pieces);
            run_threads(block_pieces, [&](int t) {
                int64_t a = 0, b = 0;
                piece_of(hi - lo, block_pieces, t, a, b);
                for (int64_t i = lo + a; i < lo + b; ++i) {
                    const uint64_t* from = slots + begin[static_cast<std::size_t>(i)];
                    int32_t* to = ids + starts[i];
                    for (int64_t e = 0; e < starts[i + 1] - starts[i]; ++e) {
                        const auto id = static_cast<int32_t>(from[e] >> 32);
                        to[e] = keyed ? id_of[static_cast<std::size_t>(id)] : id;
                    }
                }
            });
            lo = hi;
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
