// csr_propagate: weighted label propagation over a CSR graph, the labels
// written in place exactly as weighted_label_propagation writes them when it
// is handed the same rows, with no callback per node.
//
// In Python terms:
//
//     def csr_propagate(indptr, indices, weights, labels,
//                       max_iterations=50000, tolerance=1e-3):
//         confidence = [0.0] * n
//         sweeps = 0
//         while sweeps < max_iterations:
//             largest = 0.0; gave = False
//             for i in range(n):
//                 if labels[i] != -1:
//                     continue
//                 sums = {}                               # insertion-ordered
//                 for k, w in zip(indices[indptr[i]:indptr[i + 1]],
//                                 weights[indptr[i]:indptr[i + 1]]):
//                     if labels[k] != -1:
//                         sums[labels[k]] = sums.get(labels[k], 0.0) + (1.0 / w) ** 2
//                 best, best_sum = -1, -1.0
//                 for m, s in sums.items():
//                     if s > best_sum:                    # NaN never wins
//                         best, best_sum = m, s
//                 largest = max(largest, abs(confidence[i] - best_sum))
//                 confidence[i] = best_sum; labels[i] = best
//                 gave = gave or best != -1
//             sweeps += 1
//             if tolerance > largest or not gave:
//                 return sweeps, True                     # settled
//         return sweeps, False                            # ran out of sweeps
//
// A sweep that gives no node a label leaves the label array as it found it,
// so the next one would see the same labels and do the same: the call stops
// there, where the callback path would run on to its sweep limit.
//
// Labels only ever spread; no sweep makes a new one.  So the distinct labels
// of the input are numbered once (by the shared label index), and the
// sweeps read a node's label number from an array of one byte a node for up
// to 255 labels.  Those reads land at scattered places and are most of a
// sweep's time, so each is asked for a few row entries ahead.  A node's
// table of label sums is a short list in the order the labels were first
// met (the order decides ties), searched linearly; a row that meets more
// than a few labels (a hub of a graph with many classes) moves them to a
// slot per label number, so it costs no more per entry than a ten-neighbour
// row.  Only labelled neighbours cost a division, and nothing is allocated
// per node.
//
// The caller's arrays stay the caller's: the lock is released for every
// sweep, and between two sweeps the per-sweep Ctrl-C check runs Python
// signal handlers, either of which may change indptr or indices.  So each
// row's bounds and each neighbour id are read once and checked where they
// are used as an index; a value that fails stops the call with its error,
// the labels given before it staying given, as on the callback path.
// (Checking in place costs less than copying both arrays once.)  The labels
// are read once, into the label numbers, and only written after that.
#include "arguments.hpp"
#include "csr_checks.hpp"
#include "kernels.hpp"
#include "label_index.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

namespace korlith::kernels {

namespace {

constexpr int32_t unlabelled = -1;
constexpr uint64_t default_max_iterations = 50000;
constexpr double default_tolerance = 1e-3;
// The most labels a row's table holds as a list, searched linearly.
constexpr int64_t linear_entries = 16;
// How many row entries ahead the sweep asks for a neighbour's label number.
constexpr int64_t read_ahead = 24;

// One read of an id that another thread may be writing: the value checked is
// the value used, whatever the compiler would otherwise do with two loads.
template <class T>
T read_once(const T* p) noexcept {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Everything one call keeps from sweep to sweep.  Label numbers run from 0
// to C-1; number C (`sink`) stands for "unlabelled".
struct State {
    // Numbers the labels and fills in each node's number; false with the
    // failure set when memory runs out or the labels change meanwhile.
    bool start(const int32_t* labels, int64_t n, Failure& failure) {
        const auto count = static_cast<std::size_t>(n);
        if (!index.number_ascending(labels, count, unlabelled)) {
            failure.memory();
            return false;
        }
        sink = index.size();
        width = sink <= UINT8_MAX ? 1 : sink <= UINT16_MAX ? 2 : 4;
        klass.resize(count * static_cast<std::size_t>(width));
        std::size_t numbered = 0;
        with_klass([&](auto* k) {
            using K = std::remove_reference_t<decltype(*k)>;
            numbered = index.number_each(labels, count, unlabelled, k, static_cast<K>(sink));
        });
        if (numbered != count) {
            failure.set(PyExc_ValueError,
                        "labels changed during the call: labels[%lld] is %d, which it did not "
                        "hold when the call began",
                        static_cast<long long>(numbered), static_cast<int>(labels[numbered]));
            return false;
        }
        slot.assign(static_cast<std::size_t>(sink), -1);
        order.reserve(static_cast<std::size_t>(sink));
        sums.resize(static_cast<std::size_t>(sink));
        return true;
    }

    frame::LabelIndex<int32_t> index;  // the labels, numbered
    int32_t sink = 0;                  // the number of "unlabelled"
    // Per node: its label's number, or sink, in as few bytes as the count of
    // labels allows.  The sweep reads it at scattered places, once per row
    // entry, so the smaller it is the more of it stays in cache.
    std::vector<unsigned char> klass;
    int width = 4;

    template <class F>
    void with_klass(F&& f) {
        if (width == 1) {
            f(reinterpret_cast<uint8_t*>(klass.data()));
        } else if (width == 2) {
            f(reinterpret_cast<uint16_t*>(klass.data()));
        } else {
            f(reinterpret_cast<int32_t*>(klass.data()));
        }
    }
    // The linear table of a short row: label numbers and sums, first met first.
    int32_t met[linear_entries];
    double met_sums[linear_entries];
    // The table of a long row: per label number its entry in `order`, or -1.
    std::vector<int32_t> slot;
    std::vector<int32_t> order;       // the label numbers met, first met first
    std::vector<double> sums;         // per entry of `order`
};

// The caller's CSR arrays as one sweep reads them; `limit` is the number of
// entries both indices and weights hold.
template <class IP, class IX, class W>
struct Rows {
    const IP* indptr;
    const IX* indices;
    const W* weights;
    int64_t limit;
};

// The best label number of the table and its sum: the first met of the
// largest sums (a NaN sum never wins).
struct Winner {
    int32_t label = unlabelled;
    double sum = -1.0;

    void offer(int32_t c, double s) noexcept {
        if (s > sum) {
            label = c;
            sum = s;
        }
    }
};

// Where a row met a neighbour id outside 0..n-1, and the id.
struct Outside {
    int64_t at = -1;
    int64_t id = 0;
};

// Row entries j..end of a node, once its linear table is full and one more
// label turns up: the labels met so far move to slots indexed by their
// number, and the rest of the row is tabled through those.
template <class IX, class W, class K>
bool table_by_slots(const IX* indices, const W* weights, int64_t j, int64_t end, const K* klass,
                    int64_t n, State& s, Winner& winner, Outside& bad) {
    const auto sink = static_cast<K>(s.sink);
    int32_t* slot = s.slot.data();
    double* sums = s.sums.data();
    s.order.assign(s.met, s.met + linear_entries);
    for (int32_t e = 0; e < static_cast<int32_t>(linear_entries); ++e) {
        slot[s.met[e]] = e;
        sums[e] = s.met_sums[e];
    }
    bool ok = true;
    for (; j < end; ++j) {
        const auto k = static_cast<int64_t>(read_once(indices + j));
        if (static_cast<uint64_t>(k) >= static_cast<uint64_t>(n)) [[unlikely]] {
            bad = {j, k};
            ok = false;  // the slots taken so far are still freed below
            break;
        }
        const K c = klass[k];
        if (c == sink) {
            continue;
        }
        double pull = 1.0 / static_cast<double>(weights[j]);
        pull *= pull;
        int32_t e = slot[c];
        if (e < 0) {
            e = static_cast<int32_t>(s.order.size());
            slot[c] = e;
            s.order.push_back(static_cast<int32_t>(c));
            sums[e] = pull;
        } else {
            sums[e] += pull;
        }
    }
    const auto entries = static_cast<int32_t>(s.order.size());
    for (int32_t e = 0; e < entries; ++e) {
        const int32_t c = s.order[static_cast<std::size_t>(e)];
        winner.offer(c, sums[e]);
        slot[c] = -1;
    }
    return ok;
}

// The winner of a node's row, entries begin..end; false, with `bad` set,
// at a neighbour id outside 0..n-1.
template <class IP, class IX, class W, class K>
bool table_row(const Rows<IP, IX, W>& rows, int64_t begin, int64_t end, const K* klass,
               int64_t n, State& s, Winner& winner, Outside& bad) {
    const auto sink = static_cast<K>(s.sink);
    const IX* indices = rows.indices;
    const W* weights = rows.weights;
    int32_t* met = s.met;
    double* sums = s.met_sums;
    int64_t entries = 0;
    const int64_t last = rows.limit - 1;
    for (int64_t j = begin; j < end; ++j) {
        // The label numbers are read at scattered places: asking for the
        // one a few entries on now lets its load overlap this one's work.
        // Only a hint, so the id is clamped but otherwise not trusted.
        const auto next = static_cast<uint64_t>(static_cast<int64_t>(
            indices[std::min(j + read_ahead, last)]));
        __builtin_prefetch(klass + std::min(next, static_cast<uint64_t>(n - 1)));
        const auto k = static_cast<int64_t>(read_once(indices + j));
        if (static_cast<uint64_t>(k) >= static_cast<uint64_t>(n)) [[unlikely]] {
            bad = {j, k};
            return false;
        }
        const K c = klass[k];
        if (c == sink) {
            continue;
        }
        double pull = 1.0 / static_cast<double>(weights[j]);
        pull *= pull;
        int64_t e = 0;
        while (e < entries && met[e] != static_cast<int32_t>(c)) {
            ++e;
        }
        if (e < entries) {
            sums[e] += pull;
        } else if (entries < linear_entries) {
            met[e] = static_cast<int32_t>(c);
            sums[e] = pull;
            ++entries;
        } else [[unlikely]] {
            return table_by_slots(indices, weights, j, end, klass, n, s, winner, bad);
        }
    }
    for (int64_t e = 0; e < entries; ++e) {
        winner.offer(met[e], sums[e]);
    }
    return true;
}

// One sweep; `gave` tells whether it gave some node a label.  False, with
// the failure set, when a row's bounds or a neighbour id are out of range.
//
// A node's confidence (the winning sum of its last visit) needs no array:
// a node is visited only while unlabelled, and a visit that leaves it so
// sets its confidence to -1.0.  So before a visit it is 0.0 in the first
// sweep and -1.0 in every later one.
template <class IP, class IX, class W, class K>
bool sweep(const Rows<IP, IX, W>& rows, K* klass, int32_t* labels, int64_t n, State& s,
           bool first, double& largest, bool& gave, Failure& failure) {
    gave = false;
    largest = 0.0;
    const double before = first ? 0.0 : -1.0;
    const auto sink = static_cast<K>(s.sink);
    for (int64_t i = 0; i < n; ++i) {
        if (klass[i] != sink) {
            continue;
        }
        const auto begin = static_cast<int64_t>(read_once(rows.indptr + i));
        const auto end = static_cast<int64_t>(read_once(rows.indptr + i + 1));
        if (begin < 0 || end < begin || end > rows.limit) [[unlikely]] {
            failure.set(PyExc_ValueError,
                        "indptr changed during the call: indptr[%lld] is %lld and "
                        "indptr[%lld] is %lld, not a row within the %lld entries of indices "
                        "and weights",
                        static_cast<long long>(i), static_cast<long long>(begin),
                        static_cast<long long>(i + 1), static_cast<long long>(end),
                        static_cast<long long>(rows.limit));
            return false;
        }
        Winner winner;
        Outside bad;
        if (!table_row(rows, begin, end, klass, n, s, winner, bad)) [[unlikely]] {
            failure.set(PyExc_ValueError,
                        "indices holds the node index %lld at position %lld, outside 0..%lld",
                        static_cast<long long>(bad.id), static_cast<long long>(bad.at),
                        static_cast<long long>(n - 1));
            return false;
        }
        const double change = std::fabs(before - winner.sum);
        if (change > largest) {
            largest = change;
        }
        if (winner.label != unlabelled) {
            klass[i] = static_cast<K>(winner.label);
            labels[i] = s.index.keys()[winner.label];
            gave = true;
        }
    }
    return true;
}

const char* const names[] = {"indptr", "indices", "weights", "labels", "max_iterations",
                             "tolerance"};
const Signature signature{"csr_propagate", names, 4};

}  // namespace

PyObject* csr_propagate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[6];
    Csr csr;
    const void* weights = nullptr;
    Py_ssize_t weight_count = 0;
    int weight_width = 4;
    int32_t* labels = nullptr;
    Py_ssize_t label_count = 0;
    uint64_t max_iterations = default_max_iterations;
    double tolerance = default_tolerance;
    if (!parse(signature, args, nargs, kwnames, arg) || !csr_args(arg[0], arg[1], csr) ||
        !reals_arg(arg[2], "weights", weights, weight_count, weight_width) ||
        !int32_arg(arg[3], "labels", true, labels, label_count) ||
        (arg[4] && !size_arg(arg[4], "max_iterations", max_iterations)) ||
        (arg[5] && !real_arg(arg[5], "tolerance", tolerance))) {
        return nullptr;
    }
    const int64_t n = csr.n;
    if (label_count != n) {
        PyErr_Format(PyExc_ValueError, "labels has %zd entries, indptr describes %lld nodes",
                     label_count, static_cast<long long>(n));
        return nullptr;
    }
    State* state = nullptr;
    std::unique_ptr<State> owned;
    bool ok = without_gil([&](Failure& failure) {
        // The ids are checked where they are used, which covers every row
        // a sweep reads and costs no pass of its own over indices.
        with_ids(csr.indptr, [&](auto* indptr) {
            int64_t used = 0;
            if (!check_indptr(indptr, n, csr.indices.size, used, failure)) {
                return;
            }
            if (weight_count < used) {
                failure.set(PyExc_ValueError,
                            "weights has %lld entries, indptr ends at %lld",
                            static_cast<long long>(weight_count), static_cast<long long>(used));
                return;
            }
            owned = std::make_unique<State>();
            if (owned->start(labels, n, failure)) {
                state = owned.get();
            }
        });
    });
    if (!ok) {
        return nullptr;
    }
    const int64_t limit = std::min<int64_t>(csr.indices.size, weight_count);
    uint64_t sweeps = 0;
    bool converged = false;
    while (sweeps < max_iterations) {
        double largest = 0.0;
        bool gave = false;
        ok = without_gil([&](Failure& failure) {
            with_csr(csr, [&](auto* indptr, auto* indices) {
                with_reals(weights, weight_width, [&](auto* w) {
                    const Rows rows{indptr, indices, w, limit};
                    state->with_klass([&](auto* klass) {
                        sweep(rows, klass, labels, n, *state, sweeps == 0, largest, gave, failure);
                    });
                });
            });
        });
        ++sweeps;
        // A Ctrl-C ends the call here; the labels given so far stay.
        if (!ok || PyErr_CheckSignals() < 0) {
            return nullptr;
        }
        // NaN tolerance never stops early, like a zero or negative one.
        if (tolerance > largest || !gave) {
            converged = true;
            break;
        }
    }
    // Whether the sweeps stopped by themselves or ran out tells a caller
    // whether to warn that max_iterations cut them short.
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(sweeps),
                         converged ? Py_True : Py_False);
}

}  // namespace korlith::kernels
