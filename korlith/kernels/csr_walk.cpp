// csr_walk_step: one step of a random walk absorbed at the labelled nodes,
// over a CSR matrix of step chances, on a (nodes, classes) table of mass.
//
// In Python terms:
//
//     def csr_walk_step(indptr, indices, shares, mass, seeded, out, n_jobs=1):
//         for i in range(n):
//             if seeded[i]:
//                 out[i] = mass[i]                     # a labelled node stops walks
//             else:
//                 out[i] = sum(shares[j] * mass[indices[j]]
//                              for j in range(indptr[i], indptr[i + 1]))
//
// which is SciPy's `shares @ mass` with the labelled rows held, without the
// temporary it allocates, in float32 with float32 sums in row order, and on
// `n_jobs` threads: each thread writes its own rows of `out` and only reads
// `mass`, so the rows need no lock and the result does not depend on the
// thread count.
//
// The caller's arrays may change while the lock is released: every id and
// row bound is checked where it is read, and a bad one ends the step with a
// ValueError (the rows written so far stay).  That is the only check of the
// graph: its one caller hands over a canonical CSR matrix it built itself.
//
// With keep_empty, a row of `out` whose entries sum to 0 or less (a node
// whose neighbours hold no mass) takes the row of `mass` instead.  `live`,
// a mask of the rows of `mass` that may hold anything but zeros, lets the
// step skip the others (with finite shares the result is the same), and
// `live_out` receives that mask for `out`, for the next step.
//
// The settling of the walk's stops, before and after its last step, is
// here too, as row passes on several threads that give NumPy's bits:
//
//     csr_walk_totals(mass, seeded, order=None)      # order: rows, in the order summed
//         == mass[order].sum(axis=0, dtype=np.float64, where=~seeded[order, None])
//     csr_walk_settle(mass, seeded, labels, scale)     # in place
//         mass *= scale                                # unless scale is None
//         walked = (mass.sum(axis=1) > 0) & ~seeded
//         mass[walked] /= mass[walked].sum(axis=1, keepdims=True)
//         mass[~walked] = 0; mass[~walked & (labels >= 0), labels] = 1
//     csr_walk_result(out, seeded, labels, order=None) -> (labels, result)
//         result = out.astype(np.float64); total = result.sum(axis=1)
//         result[total > 0] /= total[total > 0]
//         labels = labels.copy(); free = ~seeded & (labels >= 0)
//         labels[free] = result.argmax(axis=1)[free]
//         return labels[order], result[order]          # unless order is None
//
// Row sums are NumPy's pairwise sums of a contiguous run, column totals its
// sums in row order, so that the fit gives the same bits as the NumPy code
// these passes took over from, at a fraction of the passes over memory.
#include "arguments.hpp"
#include "csr_checks.hpp"
#include "kernels.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace korlith::kernels {

namespace {

template <class T>
T numpy_sum(const T* a, int64_t n);

// Whether a row of the table holds anything but zeros.
inline uint8_t any_mass(const float* row, int64_t classes) {
    uint8_t some = 0;
    for (int64_t c = 0; c < classes; ++c) {
        some |= row[c] != 0.0f;
    }
    return some;
}

// How many row entries ahead a step asks for the mass it will read: four
// rows of a neighbour graph.  Once the sums stay in registers, a step
// whose rows sit near their neighbours in memory waits on the table for
// most of its time, and asks too late at one row ahead.
constexpr int64_t read_ahead = 64;

// The most rows a thread of a step takes at a time: enough entries that
// the turns at the counter cost nothing, few enough that the threads end
// together.
constexpr int64_t rows_per_run = 2048;

// The widest row summed in registers at once: 16 floats, four SSE registers
// (eight with the products), and one cache line of the table.
constexpr int64_t widest = 16;

// What the sums of a step's rows read: the entries, the table, and the
// mask of the rows of the table that hold mass (or none).
template <class IX, class W>
struct Entries {
    const IX* indices;
    const W* shares;
    int64_t length;  // entries readable in both indices and shares
    const float* mass;
    int64_t classes;
    uint64_t limit;  // the node count
    const uint8_t* live;
};

// Asks for node u's row of the table: a row of at most `widest` floats by
// its first and last line, which are all of it; a wider one line by line.
template <bool narrow>
inline void ask_for(const float* mass, int64_t u, int64_t classes) {
    const float* line = mass + u * classes;
    if (narrow) {
        __builtin_prefetch(line);
    } else {
        for (int64_t c = 0; c < classes; c += widest) {
            __builtin_prefetch(line + c);
        }
    }
    __builtin_prefetch(line + classes - 1);
}

// The entries [first, last) of a row that add to it, each as (u, share)
// to `add`: ids checked, node u's row of the table asked for `read_ahead`
// entries ahead so that the misses overlap, and the rows of zeros skipped,
// as they add nothing (+0 to sums that are never -0) and the early steps,
// where few rows hold mass, need not read them.  Returns the entry of the
// first id out of range, or `last`.
template <bool narrow, class IX, class W, class Add>
inline int64_t each_entry(const Entries<IX, W>& e, int64_t first, int64_t last, int64_t classes,
                          Add&& add) {
    int64_t j = first;
    for (; j < last; ++j) {
        const auto u = static_cast<int64_t>(e.indices[j]);
        if (static_cast<uint64_t>(u) >= e.limit) {
            break;
        }
        if (j + read_ahead < e.length) {
            const auto next = static_cast<int64_t>(e.indices[j + read_ahead]);
            if (static_cast<uint64_t>(next) < e.limit && (!e.live || e.live[next])) {
                ask_for<narrow>(e.mass, next, classes);
            }
        }
        if (e.live && !e.live[u]) {
            continue;
        }
        add(u, static_cast<float>(e.shares[j]));
    }
    return j;
}

// Entries [first, last) of one row of C classes, summed into `sum` as
// `row[c] += share * from[c]` would sum them, entry by entry from +0, but
// in registers: in memory, each sum would be stored and read back for
// every entry.  Returns the entry of the first id out of range (`sum`
// holding the sums up to it), or `last`.
template <int64_t C, class IX, class W>
int64_t sum_entries(const Entries<IX, W>& e, int64_t first, int64_t last, float* sum) {
    float acc[C];
    for (int64_t c = 0; c < C; ++c) {
        acc[c] = 0.0f;
    }
    const int64_t j = each_entry<true>(e, first, last, C, [&](int64_t u, float share) {
        const float* from = e.mass + u * C;
        for (int64_t c = 0; c < C; ++c) {
            acc[c] = acc[c] + share * from[c];
        }
    });
    std::memcpy(sum, acc, sizeof acc);
    return j;
}

// An entry of a wide row that adds to it: where its row of mass starts,
// and its share.
struct Picked {
    int64_t from;
    float share;
};

// C classes of a wide row, from the entries picked for it, in the same
// operations as sum_entries.
template <int64_t C>
void sum_picked(const float* mass, const std::vector<Picked>& picked, float* sum) {
    float acc[C];
    for (int64_t c = 0; c < C; ++c) {
        acc[c] = 0.0f;
    }
    for (const Picked& p : picked) {
        const float* from = mass + p.from;
        for (int64_t c = 0; c < C; ++c) {
            acc[c] = acc[c] + p.share * from[c];
        }
    }
    std::memcpy(sum, acc, sizeof acc);
}

// A row of any number of classes: its entries checked and picked once,
// then summed in passes of `widest` classes and one of the rest.  Returns
// as sum_entries does, the row written.
template <class IX, class W>
int64_t sum_wide(const Entries<IX, W>& e, int64_t first, int64_t last,
                 std::vector<Picked>& picked, float* row) {
    picked.clear();
    const int64_t j = each_entry<false>(e, first, last, e.classes, [&](int64_t u, float share) {
        picked.push_back({u * e.classes, share});
    });
    for (int64_t at = 0; at < e.classes; at += widest) {
        const int64_t width = std::min(widest, e.classes - at);
        [&]<int64_t... R>(std::integer_sequence<int64_t, R...>) {
            ((width == R + 1 ? (sum_picked<R + 1>(e.mass + at, picked, row + at), 0) : 0), ...);
        }(std::make_integer_sequence<int64_t, widest>{});
    }
    return j;
}

// Rows begin..end of one step, for C classes (0: any number); false at the
// first id or bound out of range.
template <int64_t C, class IP, class IX, class W>
bool step_rows(const IP* indptr, const Entries<IX, W>& e, const uint8_t* seeded, float* out,
               bool keep_empty, uint8_t* live_out, int64_t begin, int64_t end) {
    const int64_t classes = C ? C : e.classes;
    const auto bytes = sizeof(float) * static_cast<std::size_t>(classes);
    std::vector<Picked> picked;  // a wide row's, kept from row to row
    for (int64_t i = begin; i < end; ++i) {
        float* row = out + i * classes;
        if (seeded[i]) {
            std::memcpy(row, e.mass + i * classes, bytes);
            if (live_out) {
                live_out[i] = any_mass(row, classes);
            }
            continue;
        }
        const auto first = static_cast<int64_t>(indptr[i]);
        const auto last = static_cast<int64_t>(indptr[i + 1]);
        if (first < 0 || first > last || last > e.length) {
            std::fill(row, row + classes, 0.0f);
            return false;
        }
        if constexpr (C > 0) {
            float sum[C];
            const int64_t stop = sum_entries<C>(e, first, last, sum);
            const float* put = sum;
            if (stop < last) {
                std::memcpy(row, sum, bytes);
                return false;
            }
            if (keep_empty && numpy_sum(sum, C) <= 0) {
                put = e.mass + i * classes;
            }
            if (live_out) {
                live_out[i] = any_mass(put, C);
            }
            std::memcpy(row, put, bytes);
        } else {
            if (sum_wide(e, first, last, picked, row) < last) {
                return false;
            }
            if (keep_empty && numpy_sum(row, classes) <= 0) {
                std::memcpy(row, e.mass + i * classes, bytes);
            }
            if (live_out) {
                live_out[i] = any_mass(row, classes);
            }
        }
    }
    return true;
}

// step_rows for the table's class count: each count up to `widest` at its
// own width, the wider ones (and none) in passes.
template <class IP, class IX, class W>
bool step_rows_for(const IP* indptr, const Entries<IX, W>& e, const uint8_t* seeded, float* out,
                   bool keep_empty, uint8_t* live_out, int64_t begin, int64_t end) {
    bool ok = true;
    const auto fixed = [&]<int64_t... C>(std::integer_sequence<int64_t, C...>) {
        return ((e.classes == C + 1
                     ? (ok = step_rows<C + 1>(indptr, e, seeded, out, keep_empty, live_out,
                                              begin, end),
                        true)
                     : false) ||
                ...);
    };
    if (!fixed(std::make_integer_sequence<int64_t, widest>{})) {
        ok = step_rows<0>(indptr, e, seeded, out, keep_empty, live_out, begin, end);
    }
    return ok;
}

// NumPy's sum of a float32 or float64 run (its pairwise summation, as
// np.add.reduce and reduceat run it on contiguous data, in the run's own
// type), so that the sums below are bit for bit those NumPy gives.
template <class T>
T numpy_sum(const T* a, int64_t n) {
    if (n < 8) {
        T sum = 0;
        for (int64_t i = 0; i < n; ++i) {
            sum += a[i];
        }
        return sum;
    }
    if (n <= 128) {
        T r[8];
        for (int j = 0; j < 8; ++j) {
            r[j] = a[j];
        }
        int64_t i = 8;
        for (; i < n - n % 8; i += 8) {
            for (int j = 0; j < 8; ++j) {
                r[j] += a[i + j];
            }
        }
        T sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) {
            sum += a[i];
        }
        return sum;
    }
    int64_t half = n / 2;
    half -= half % 8;
    return numpy_sum(a, half) + numpy_sum(a + half, n - half);
}

// One row's step chances from its distances: pulls (d_min / d)**2 (where
// d_min is 0, 1 for the entries at 0 and 0 for the others), over their sum
// as np.add.reduceat takes it (the first pull plus the sum of the rest).
template <class W>
void row_shares(const W* distances, int64_t size, std::vector<double>& pull, float* out) {
    double nearest = static_cast<double>(distances[0]);
    for (int64_t e = 1; e < size; ++e) {
        // np.minimum, which NaN wins.
        const auto d = static_cast<double>(distances[e]);
        nearest = (nearest <= d || nearest != nearest) ? nearest : d;
    }
    pull.resize(static_cast<std::size_t>(size));
    for (int64_t e = 0; e < size; ++e) {
        const auto d = static_cast<double>(distances[e]);
        if (nearest > 0) {
            const double ratio = nearest / d;
            pull[static_cast<std::size_t>(e)] = ratio * ratio;
        } else {
            pull[static_cast<std::size_t>(e)] = d == 0 ? 1.0 : 0.0;
        }
    }
    const double total = pull[0] + numpy_sum(pull.data() + 1, size - 1);
    for (int64_t e = 0; e < size; ++e) {
        out[e] = static_cast<float>(pull[static_cast<std::size_t>(e)] / total);
    }
}

const char* const share_names[] = {"indptr", "distances", "n_jobs"};
const Signature share_signature{"csr_walk_shares", share_names, 2};

const char* const total_names[] = {"mass", "seeded", "order"};
const Signature total_signature{"csr_walk_totals", total_names, 2};

const char* const settle_names[] = {"mass", "seeded", "labels", "scale", "n_jobs"};
const Signature settle_signature{"csr_walk_settle", settle_names, 4};

const char* const result_names[] = {"out", "seeded", "labels", "n_jobs", "order"};
const Signature result_signature{"csr_walk_result", result_names, 3};

// NumPy's argmax of a row: the first largest entry, or the first NaN.
template <class T>
int64_t numpy_argmax(const T* row, int64_t size) {
    T best = row[0];
    int64_t at = 0;
    if (best != best) {
        return 0;
    }
    for (int64_t c = 1; c < size; ++c) {
        if (!(row[c] <= best)) {
            best = row[c];
            at = c;
            if (best != best) {
                break;
            }
        }
    }
    return at;
}

// The (n, classes) table and the per-node mask and labels of a settling
// pass, with the labels' length checked against the table.
bool labels_for(PyObject* obj, Py_ssize_t rows, int32_t*& labels) {
    Py_ssize_t size = 0;
    if (!int32_arg(obj, "labels", false, labels, size)) {
        return false;
    }
    if (size != rows) {
        PyErr_Format(PyExc_ValueError, "labels has %zd entries, the table has %zd rows", size,
                     rows);
        return false;
    }
    return true;
}

const char* const names[] = {"indptr", "indices", "shares",     "mass", "seeded",
                             "out",    "n_jobs",  "keep_empty", "live", "live_out"};
const Signature signature{"csr_walk_step", names, 6};

}  // namespace

PyObject* csr_walk_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[10];
    Csr csr;
    const void* shares = nullptr;
    Py_ssize_t share_count = 0;
    int share_width = 4;
    float* mass = nullptr;
    float* out = nullptr;
    Py_ssize_t rows = 0, classes = 0, out_rows = 0, out_classes = 0;
    int threads = 1;
    if (!parse(signature, args, nargs, kwnames, arg) || !csr_args(arg[0], arg[1], csr) ||
        !reals_arg(arg[2], "shares", shares, share_count, share_width) ||
        !float32_table_arg(arg[3], "mass", false, mass, rows, classes) ||
        !float32_table_arg(arg[5], "out", true, out, out_rows, out_classes) ||
        !jobs_arg(arg[6], threads)) {
        return nullptr;
    }
    bool keep_empty = false;
    if (arg[7]) {
        const int truth = PyObject_IsTrue(arg[7]);
        if (truth < 0) {
            return nullptr;
        }
        keep_empty = truth != 0;
    }
    const int64_t n = csr.n;
    if (rows != n || out_rows != n || out_classes != classes) {
        PyErr_Format(PyExc_ValueError,
                     "mass and out must both have shape (%lld, classes) for %lld nodes, got "
                     "(%zd, %zd) and (%zd, %zd)",
                     static_cast<long long>(n), static_cast<long long>(n), rows, classes,
                     out_rows, out_classes);
        return nullptr;
    }
    if (mass == out) {
        PyErr_SetString(PyExc_ValueError, "out must not be mass: a step reads all of mass");
        return nullptr;
    }
    const uint8_t* seeded = nullptr;
    const uint8_t* live = nullptr;
    const uint8_t* live_out_view = nullptr;
    if (!mask_arg(arg[4], "seeded", n, seeded) || !optional_mask_arg(arg[8], "live", n, live) ||
        !optional_mask_arg(arg[9], "live_out", n, live_out_view)) {
        return nullptr;
    }
    if (live_out_view && !PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject*>(arg[9]))) {
        PyErr_SetString(PyExc_ValueError, "live_out is read-only; it is written in place");
        return nullptr;
    }
    if (live_out_view && (live_out_view == live || live_out_view == seeded)) {
        PyErr_SetString(PyExc_ValueError,
                        "live_out must not be live or seeded: a step reads both");
        return nullptr;
    }
    // Written row by row, each by the thread of its row.
    auto* live_out = const_cast<uint8_t*>(live_out_view);
    const bool ok = without_gil([&](Failure& failure) {
        with_csr(csr, [&](auto* indptr, auto* indices) {
            const auto used = static_cast<int64_t>(indptr[n]);
            if (used < 0 || used > csr.indices.size || share_count < used) {
                failure.set(PyExc_ValueError,
                            "indptr ends at %lld, past the %lld entries of indices or the "
                            "%lld of shares",
                            static_cast<long long>(used),
                            static_cast<long long>(csr.indices.size),
                            static_cast<long long>(share_count));
                return;
            }
            const int64_t length = std::min<int64_t>(csr.indices.size, share_count);
            const int pieces = threads_for(used, thresholds.now().edges_per_thread, threads);
            std::atomic<bool> bad{false};
            with_reals(shares, share_width, [&](auto* w) {
                // Rows go out in runs from one counter rather than in one
                // piece per thread: on a busy machine a thread that is held
                // up takes fewer runs instead of holding up the whole step.
                // Each row is summed by one thread, whichever, to the same
                // bytes.
                const int64_t run =
                    std::clamp<int64_t>(n / (8 * int64_t{pieces}), 1, rows_per_run);
                std::atomic<int64_t> next{0};
                run_threads(pieces, [&](int) {
                    const Entries<std::remove_cvref_t<decltype(*indices)>,
                                  std::remove_cvref_t<decltype(*w)>>
                        entries{indices, w, length, mass, classes, static_cast<uint64_t>(n), live};
                    claim_runs(next, n, run, [&](int64_t begin, int64_t end) {
                        if (bad.load(std::memory_order_relaxed)) {
                            return false;
                        }
                        if (!step_rows_for(indptr, entries, seeded, out, keep_empty, live_out, begin, end)) {
                            bad.store(true, std::memory_order_relaxed);
                        }
                        return true;
                    });
                });
            });
            if (bad.load()) {
                failure.set(PyExc_ValueError,
                            "indptr or indices hold a row or a node index outside the graph "
                            "of %lld nodes (or changed during the call)",
                            static_cast<long long>(n));
            }
        });
    });
    if (!ok) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* csr_walk_shares(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    PyObject* arg[3];
    Ids offsets;
    const void* distances = nullptr;
    Py_ssize_t count = 0;
    int width = 4;
    int threads = 1;
    if (!parse(share_signature, args, nargs, kwnames, arg) ||
        !ids_arg(arg[0], "indptr", offsets) ||
        !reals_arg(arg[1], "distances", distances, count, width) || !jobs_arg(arg[2], threads)) {
        return nullptr;
    }
    if (offsets.size == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "indptr must hold at least one entry (n + 1 for n nodes), got 0");
        return nullptr;
    }
    const int64_t n = offsets.size - 1;
    int64_t used = 0;
    bool ok = without_gil([&](Failure& failure) {
        with_ids(offsets, [&](auto* indptr) { check_indptr(indptr, n, count, used, failure); });
    });
    if (!ok) {
        return nullptr;
    }
    Ref result = new_array(used, NPY_FLOAT32);
    if (!result) {
        return nullptr;
    }
    float* shares = data_of<float>(result);
    ok = without_gil([&](Failure& failure) {
        std::atomic<bool> bad{false};
        with_ids(offsets, [&](auto* indptr) {
            with_reals(distances, width, [&](auto* d) {
                const int pieces = threads_for(used, thresholds.now().edges_per_thread, threads);
                run_threads(pieces, [&](int t) {
                    int64_t begin = 0, end = 0;
                    piece_of(n, pieces, t, begin, end);
                    std::vector<double> pull;
                    for (int64_t i = begin; i < end; ++i) {
                        const auto first = static_cast<int64_t>(indptr[i]);
                        const auto last = static_cast<int64_t>(indptr[i + 1]);
                        if (first < 0 || first > last || last > used) {
                            bad.store(true, std::memory_order_relaxed);
                            return;
                        }
                        if (first < last) {
                            row_shares(d + first, last - first, pull, shares + first);
                        }
                    }
                });
            });
        });
        if (bad.load()) {
            failure.set(PyExc_ValueError, "indptr changed during the call");
        }
    });
    if (!ok) {
        return nullptr;
    }
    return result.release();
}

PyObject* csr_walk_totals(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    PyObject* arg[3];
    float* mass = nullptr;
    Py_ssize_t rows = 0, classes = 0;
    const uint8_t* seeded = nullptr;
    Ids order;
    if (!parse(total_signature, args, nargs, kwnames, arg) ||
        !float32_table_arg(arg[0], "mass", false, mass, rows, classes) ||
        !mask_arg(arg[1], "seeded", rows, seeded)) {
        return nullptr;
    }
    const bool ordered = arg[2] && arg[2] != Py_None;
    if (ordered && !ids_arg(arg[2], "order", order)) {
        return nullptr;
    }
    Ref result = new_array(classes, NPY_FLOAT64);
    if (!result) {
        return nullptr;
    }
    double* totals = data_of<double>(result);
    const bool ok = without_gil([&](Failure& failure) {
        // In row order, one running sum per class: NumPy's order for a sum
        // down the rows.
        std::fill(totals, totals + classes, 0.0);
        auto add = [&](int64_t i) {
            if (seeded[i]) {
                return;
            }
            const float* row = mass + i * classes;
            for (Py_ssize_t c = 0; c < classes; ++c) {
                totals[c] += static_cast<double>(row[c]);
            }
        };
        if (!ordered) {
            for (Py_ssize_t i = 0; i < rows; ++i) {
                add(i);
            }
            return;
        }
        with_ids(order, [&](auto* at) {
            for (Py_ssize_t j = 0; j < order.size; ++j) {
                // The rows come from all over the table: ask for one a few
                // turns ahead.
                if (j + 16 < order.size) {
                    const auto ahead = static_cast<int64_t>(at[j + 16]);
                    if (static_cast<uint64_t>(ahead) < static_cast<uint64_t>(rows)) {
                        __builtin_prefetch(seeded + ahead);
                        __builtin_prefetch(mass + ahead * classes);
                        __builtin_prefetch(mass + ahead * classes + classes - 1);
                    }
                }
                // Read once: another thread may change it.
                const auto i = static_cast<int64_t>(at[j]);
                if (static_cast<uint64_t>(i) >= static_cast<uint64_t>(rows)) {
                    failure.set(PyExc_ValueError, "order holds the row %lld, outside 0..%zd",
                                static_cast<long long>(i), rows - 1);
                    return;
                }
                add(i);
            }
        });
    });
    if (!ok) {
        return nullptr;
    }
    return result.release();
}

PyObject* csr_walk_settle(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    PyObject* arg[5];
    float* mass = nullptr;
    Py_ssize_t rows = 0, classes = 0;
    const uint8_t* seeded = nullptr;
    int32_t* labels = nullptr;
    const void* scale_data = nullptr;
    Py_ssize_t scale_count = 0;
    int scale_width = 4;
    int threads = 1;
    if (!parse(settle_signature, args, nargs, kwnames, arg) ||
        !float32_table_arg(arg[0], "mass", true, mass, rows, classes) ||
        !mask_arg(arg[1], "seeded", rows, seeded) || !labels_for(arg[2], rows, labels) ||
        (arg[3] != Py_None &&
         !reals_arg(arg[3], "scale", scale_data, scale_count, scale_width)) ||
        !jobs_arg(arg[4], threads)) {
        return nullptr;
    }
    if (scale_data && (scale_width != 4 || scale_count != classes)) {
        PyErr_Format(PyExc_ValueError,
                     "scale must hold %zd float32 values, one per class, got %zd of %d bytes",
                     classes, scale_count, scale_width);
        return nullptr;
    }
    const auto* scale = static_cast<const float*>(scale_data);
    const bool ok = without_gil([&](Failure& failure) {
        std::atomic<int64_t> bad{rows};
        const int pieces = threads_for(rows * classes, thresholds.now().nodes_per_thread, threads);
        run_threads(pieces, [&](int t) {
            int64_t begin = 0, end = 0;
            piece_of(rows, pieces, t, begin, end);
            for (int64_t i = begin; i < end; ++i) {
                float* row = mass + i * classes;
                if (scale) {
                    for (Py_ssize_t c = 0; c < classes; ++c) {
                        row[c] *= scale[c];
                    }
                }
                const float total = numpy_sum(row, classes);
                if (total > 0 && !seeded[i]) {
                    for (Py_ssize_t c = 0; c < classes; ++c) {
                        row[c] /= total;
                    }
                    continue;
                }
                // Held: a labelled node, or one whose stops all underflowed,
                // is sure of its label (of none, if it has none).
                std::fill(row, row + classes, 0.0f);
                const int32_t label = labels[i];
                if (label >= classes) {
                    int64_t seen = bad.load(std::memory_order_relaxed);
                    while (i < seen && !bad.compare_exchange_weak(seen, i)) {
                    }
                    return;
                }
                if (label >= 0) {
                    row[label] = 1.0f;
                }
            }
        });
        const int64_t at = bad.load();
        if (at < rows) {
            failure.set(PyExc_ValueError, "labels holds %d at node %lld, outside 0..%lld",
                        labels[at], static_cast<long long>(at),
                        static_cast<long long>(classes - 1));
        }
    });
    if (!ok) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* csr_walk_result(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    PyObject* arg[5];
    float* out = nullptr;
    Py_ssize_t rows = 0, classes = 0;
    const uint8_t* seeded = nullptr;
    int32_t* given = nullptr;
    int threads = 1;
    Ids order;
    if (!parse(result_signature, args, nargs, kwnames, arg) ||
        !float32_table_arg(arg[0], "out", false, out, rows, classes) ||
        !mask_arg(arg[1], "seeded", rows, seeded) || !labels_for(arg[2], rows, given) ||
        !jobs_arg(arg[3], threads)) {
        return nullptr;
    }
    const bool ordered = arg[4] && arg[4] != Py_None;
    if (ordered && !ids_arg(arg[4], "order", order)) {
        return nullptr;
    }
    if (ordered && order.size != rows) {
        PyErr_Format(PyExc_ValueError, "order has %zd entries, the table has %zd rows",
                     order.size, rows);
        return nullptr;
    }
    if (classes < 1) {
        PyErr_SetString(PyExc_ValueError, "out must have at least one column (class)");
        return nullptr;
    }
    Ref labels = new_array(rows, NPY_INT32);
    Ref result = new_matrix(rows, classes, NPY_FLOAT64);
    if (!labels || !result) {
        return nullptr;
    }
    int32_t* chosen = data_of<int32_t>(labels);
    double* shares = data_of<double>(result);
    const bool ok = without_gil([&](Failure& failure) {
        const int pieces = threads_for(rows * classes, thresholds.now().nodes_per_thread, threads);
        std::atomic<bool> bad{false};
        std::atomic<int64_t> bad_row{0};
        run_threads(pieces, [&](int t) {
            int64_t begin = 0, end = 0;
            piece_of(rows, pieces, t, begin, end);
            // Row i of the result is row `at` of the table: the same one,
            // or order[i], read once since another thread may change it.
            auto row_at = [&](int64_t i) {
                if (!ordered) {
                    return i;
                }
                return with_ids(order, [&](auto* o) { return static_cast<int64_t>(o[i]); });
            };
            for (int64_t i = begin; i < end; ++i) {
                const int64_t at = row_at(i);
                if (static_cast<uint64_t>(at) >= static_cast<uint64_t>(rows)) {
                    bad_row.store(at, std::memory_order_relaxed);
                    bad.store(true, std::memory_order_relaxed);
                    return;
                }
                if (ordered && i + 8 < end) {
                    const int64_t ahead = row_at(i + 8);
                    if (static_cast<uint64_t>(ahead) < static_cast<uint64_t>(rows)) {
                        __builtin_prefetch(out + ahead * classes);
                        __builtin_prefetch(out + ahead * classes + classes - 1);
                    }
                }
                const float* from = out + at * classes;
                double* row = shares + i * classes;
                for (Py_ssize_t c = 0; c < classes; ++c) {
                    row[c] = static_cast<double>(from[c]);
                }
                const double total = numpy_sum(row, classes);
                if (total > 0) {
                    for (Py_ssize_t c = 0; c < classes; ++c) {
                        row[c] /= total;
                    }
                }
                // Copied once: the label read is the label written back.
                const int32_t label = given[at];
                chosen[i] = !seeded[at] && label >= 0
                                ? static_cast<int32_t>(numpy_argmax(row, classes))
                                : label;
            }
        });
        if (bad.load()) {
            failure.set(PyExc_ValueError, "order holds the row %lld, outside 0..%zd",
                        static_cast<long long>(bad_row.load()), rows - 1);
        }
    });
    if (!ok) {
        return nullptr;
    }
    return PyTuple_Pack(2, labels.get(), result.get());
}

}  // namespace korlith::kernels
