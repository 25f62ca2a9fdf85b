// graph_propagate: weighted label propagation over a neighbour graph, written
// into the caller's label buffer in place.
//
// In Python terms:
//
//     def weighted_label_propagation(connections, weights, initial_labels,
//                                    max_iterations=50000, tolerance=1e-3):
//         n = len(initial_labels)
//         confidence = np.zeros(n, dtype=np.float64)
//         sweeps = 0
//         while max_iterations:
//             largest = 0.0
//             for i in range(n):
//                 if initial_labels[i] != -1:
//                     continue
//                 sums = {}                       # insertion-ordered
//                 row = connections.to_numpy(i)
//                 w = weights.to_numpy(i)
//                 for j in range(len(row)):
//                     m = initial_labels[row[j]]
//                     if m != -1:
//                         sums[m] = sums.get(m, 0.0) + (1.0 / w[j]) ** 2
//                 best, best_sum = -1, -1.0
//                 for m, s in sums.items():
//                     if s > best_sum:
//                         best, best_sum = m, s
//                 change = abs(confidence[i] - best_sum)
//                 if change > largest:
//                     largest = change
//                 confidence[i] = best_sum
//                 initial_labels[i] = best
//             if tolerance > largest:
//                 break
//             sweeps += 1
//             if sweeps == max_iterations:
//                 break
//         return np.asarray(initial_labels)
//
// Updates are in place, so a label can travel several edges in one sweep
// when the path runs in ascending node order.  A smaller weight pulls
// harder.  The rows come from the caller, so each is checked before it is
// followed: a neighbour outside 0..n-1 (at its full 64-bit value, so that
// 2**32 + 1 is refused rather than read as node 1), a weight row shorter
// than its neighbour row or a row that is None fails the call, with the
// labels given so far left in the caller's buffer.
//
// Two things no caller can observe end a call early or let it be ended.  A
// sweep that processes no node (every node labelled) asks for no row and
// changes nothing, and neither would any sweep after it, so the call stops
// there instead of counting up to max_iterations.  And Ctrl-C is looked for
// once per sweep, so a long run can be interrupted even when no row request
// runs Python code; the labels given so far stay written.
#include "calls.hpp"
#include "convert.hpp"
#include "label_index.hpp"
#include "module.hpp"
#include "neighbour_rows.hpp"
#include "views.hpp"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <new>
#include <vector>

namespace kf = korlith::frame;

using korlith::linkgraph::raise_bad_neighbour;

namespace {

constexpr const char* qualname = "korlith.algorithms.src.linkgraph.binaries.graph_propagate";
constexpr const char* source = "korlith/algorithms/src/linkgraph/source/graph_propagate.cpp";

kf::Name zeros_name{"zeros"};
kf::Name float64_name{"float64"};
kf::Name asarray_name{"asarray"};
kf::Name to_numpy_name{"to_numpy"};

constexpr uint64_t default_max_iterations = 50000;
constexpr double default_tolerance = 0.001;
constexpr int32_t unlabelled = -1;

// ------------------------------------------------- broken preconditions

[[gnu::cold, gnu::noinline]] void raise_short_weights(Py_ssize_t node, Py_ssize_t have,
                                                      Py_ssize_t need) {
    PyErr_Format(PyExc_ValueError,
                 "weight row of node %zd has %zd entries, its neighbour row has %zd", node, have,
                 need);
}

[[gnu::cold, gnu::noinline]] void raise_none_row(const char* graph, Py_ssize_t node,
                                                 const char* what) {
    PyErr_Format(PyExc_TypeError, "%s.to_numpy(%zd) returned None instead of a %s row", graph,
                 node, what);
}

// ---------------------------------------------------- label weight table

// Label -> sum of edge contributions, in first-insertion order (the order
// decides ties).  The label index numbers the labels as they are met: a
// k-nearest-neighbour row meets only a few, which it scans; a hub that
// meets many gets them hashed, so that its cost stays linear in its row.
// One table serves every node of a call, so its storage is allocated once.
class LabelTable {
public:
    void clear() noexcept {
        index_.clear();
        sums_.clear();
    }

    // Throws std::bad_alloc (MemoryError to the caller) when memory ran out.
    void add(int32_t label, double contribution) {
        // Looked up first, inline: a row meets most of its labels more than
        // once, and only a new one needs the insertion.
        const int32_t held = index_.find(label);
        if (held != kf::LabelIndex<int32_t>::absent) {
            sums_[static_cast<std::size_t>(held)] += contribution;
            return;
        }
        if (index_.insert(label) == kf::LabelIndex<int32_t>::absent) {
            throw std::bad_alloc();
        }
        sums_.push_back(contribution);
    }

    // The label with the strictly greatest sum, first inserted on ties; a
    // NaN sum never wins.  (-1, -1.0) when the table is empty.
    void winner(int32_t& best, double& best_sum) const noexcept {
        best = unlabelled;
        best_sum = -1.0;
        const int32_t* labels = index_.keys();
        const std::size_t size = sums_.size();
        for (std::size_t e = 0; e < size; ++e) {
            if (sums_[e] > best_sum) {
                best = labels[e];
                best_sum = sums_[e];
            }
        }
    }

private:
    kf::LabelIndex<int32_t> index_;
    std::vector<double> sums_;
};

// The labels one node's row meets, kept for the whole call so that its
// storage is allocated once.
class Scratch {
public:
    int32_t* reserve(Py_ssize_t count) {
        if (static_cast<std::size_t>(count) > labels_.size()) {
            labels_.resize(static_cast<std::size_t>(count));
        }
        return labels_.data();
    }

private:
    std::vector<int32_t> labels_;
};

// ------------------------------------------------------------- the call

using Labels = kf::ContigView<kf::Int, 1>;
using Confidence = kf::ArrayView<kf::Float64, 1, true>;
using NeighbourRow = kf::ArrayView<kf::Int64, 1, false>;
using WeightRow = kf::ArrayView<kf::Float32, 1, false>;

// Asks the cache for the labels that `row` points at.  Run while the weight
// row is being fetched, so those loads, mostly misses on a large graph, are
// served in the time the interpreter spends anyway.  Only a hint: the row is
// read again afterwards (the weights call may change it), and entries out of
// range are left to the checked pass.  A long row is hinted only in part,
// since more hints than the cache holds would only evict each other.
void prefetch_labels(const NeighbourRow& row, const Labels& labels) {
    constexpr Py_ssize_t most = 32;
    const Py_ssize_t n = labels.extent(0);
    const char* base = labels.data();
    const Py_ssize_t length = row.extent(0) < most ? row.extent(0) : most;
    for (Py_ssize_t j = 0; j < length; ++j) {
        const int64_t k = row(j);
        if (k >= 0 && k < n) {
            __builtin_prefetch(base + static_cast<Py_ssize_t>(k) * sizeof(int32_t));
        }
    }
}

// Asks the cache for the memory just past a row.  Graph objects commonly
// serve their rows as slices of one array, row after row, so that is where
// the next node's row will be; without the hint its first touch is a miss,
// because the interpreter's own work between two rows keeps the hardware
// from seeing the stream.  A hint never faults, so a guess that points
// elsewhere only costs the instruction.
template <class View>
void prefetch_following(const View& row, int lines) {
    const Py_ssize_t length = row.extent(0);
    if (length == 0) {
        return;
    }
    // Integer arithmetic: the address may lie outside the row's array.
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(row.data()) +
                               static_cast<std::uintptr_t>(length * row.stride(0));
    for (int line = 0; line < lines; ++line) {
        __builtin_prefetch(reinterpret_cast<const void*>(end + 64u * line));
    }
}

// Fetches and binds node i's two rows, connections first, and checks what
// the inner loop relies on.
bool fetch_rows(PyObject* connections, PyObject* weights, Py_ssize_t i, const Labels& labels,
                NeighbourRow& row, WeightRow& row_weights) {
    kf::Ref index = kf::Ref::steal(PyLong_FromSsize_t(i));
    if (!index) {
        return false;
    }
    kf::Ref fetched = kf::call_method(connections, to_numpy_name, {index.get()});
    if (!fetched || !row.assign(fetched.get())) {
        return false;
    }
    const bool row_none = fetched.get() == Py_None;
    prefetch_labels(row, labels);
    prefetch_following(row, 3);
    fetched = kf::call_method(weights, to_numpy_name, {index.get()});
    if (!fetched || !row_weights.assign(fetched.get())) {
        return false;
    }
    prefetch_following(row_weights, 2);
    if (row_none) {
        raise_none_row("connections", i, "neighbour");
        return false;
    }
    if (fetched.get() == Py_None) {
        raise_none_row("weights", i, "weight");
        return false;
    }
    if (row_weights.extent(0) < row.extent(0)) {
        raise_short_weights(i, row_weights.extent(0), row.extent(0));
        return false;
    }
    return true;
}

// What one call keeps from node to node.  The rows stay bound until the
// next node's replace them, also from one sweep to the next, so a row that
// fails to bind falls back to the last one of its kind.
struct Sweeper {
    PyObject* connections;
    PyObject* weights;
    const Labels& labels;
    const Confidence& confidence;
    NeighbourRow row;
    WeightRow row_weights;
    LabelTable table;
    Scratch scratch;

    bool sweep(double& largest, bool& processed);
};

// One sweep in ascending node order; false with an exception set when a
// row cannot be had or is unusable.  `processed` tells whether any node was
// still unlabelled.
bool Sweeper::sweep(double& largest, bool& processed) {
    const Py_ssize_t n = labels.extent(0);
    largest = 0.0;
    processed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (labels(i) != unlabelled) {
            continue;
        }
        processed = true;
        table.clear();
        if (!fetch_rows(connections, weights, i, labels, row, row_weights)) {
            return false;
        }
        // The neighbours' labels are gathered first, in a loop with no
        // data-dependent branch, so that their loads (scattered over the
        // label array, mostly cache misses on large graphs) overlap instead
        // of waiting for each other.  Nothing is written before the winner
        // is stored, so this reads exactly what one pass per position would.
        const Py_ssize_t length = row.extent(0);
        int32_t* met = scratch.reserve(length);
        for (Py_ssize_t j = 0; j < length; ++j) {
            const int64_t k = row(j);
            if (k < 0 || k >= n) [[unlikely]] {
                raise_bad_neighbour(i, j, k, n);
                return false;
            }
            met[j] = labels(k);
        }
        for (Py_ssize_t j = 0; j < length; ++j) {
            const int32_t m = met[j];
            if (m == unlabelled) {
                continue;
            }
            const double pull = 1.0 / static_cast<double>(row_weights(j));
            table.add(m, pull * pull);
        }
        int32_t best;
        double best_sum;
        table.winner(best, best_sum);
        const double change = std::fabs(confidence(i) - best_sum);
        if (change > largest) {
            largest = change;
        }
        confidence.set(i, best_sum);
        labels.set(i, best);
    }
    return true;
}

// `np.asarray(initial_labels)`, over the caller's buffer.
PyObject* as_result(const Labels& labels) {
    kf::Ref wrapper = kf::Ref::steal(labels.to_python());
    if (!wrapper) {
        return nullptr;
    }
    return kf::numpy_array_of(asarray_name, wrapper.get()).release();
}

PyObject* weighted_label_propagation(const kf::Arguments& args) {
    PyObject* connections = args[0];
    PyObject* weights = args[1];
    Labels labels;
    if (!labels.bind_param(args[2], "initial_labels")) {
        return nullptr;
    }
    uint64_t max_iterations = default_max_iterations;
    if (!args.is_default(3) && !kf::to_size(args[3], max_iterations)) {
        return nullptr;
    }
    double tolerance = default_tolerance;
    if (!args.is_default(4) && !kf::to_real(args[4], tolerance)) {
        return nullptr;
    }

    const Py_ssize_t n = labels.extent(0);
    Confidence confidence;
    if (!kf::bind_new_array(confidence, zeros_name, n, float64_name, "the confidence array")) {
        return nullptr;
    }

    Sweeper sweeper{connections, weights, labels, confidence, {}, {}, {}, {}};
    uint64_t sweeps = 0;
    while (sweeps < max_iterations) {
        double largest = 0.0;
        bool processed = false;
        if (!sweeper.sweep(largest, processed) || PyErr_CheckSignals() < 0) {
            return nullptr;
        }
        // NaN tolerance never stops early, like a zero or negative one.
        if (tolerance > largest || !processed) {
            break;
        }
        ++sweeps;
    }
    return as_result(labels);
}

PyObject* make_defaults() {
    kf::Ref max_iterations = kf::Ref::steal(PyLong_FromUnsignedLongLong(default_max_iterations));
    kf::Ref tolerance = kf::Ref::steal(PyFloat_FromDouble(default_tolerance));
    if (!max_iterations || !tolerance) {
        return nullptr;
    }
    return PyTuple_Pack(2, max_iterations.get(), tolerance.get());
}

const char* const parameters[] = {"connections", "weights", "initial_labels", "max_iterations",
                                  "tolerance"};
PyObject* interned[std::size(parameters)];

const kf::FunctionDef function = {
    {"weighted_label_propagation", parameters, 3, interned},
    // The text callers have always read through help(); kept to the letter,
    // spelling included.
    "weighted_label_propagation(connections, weights, int[::1] initial_labels, size_t max_iterations=50000, double tolerance=1e-3) -> ndarray\n"
    "\n"
    "    Performs weighted label propagation on the data graph represented by `connetions` and `weights`.\n"
    "\n"
    "    Parameters:\n"
    "    ----------------\n"
    "    connections: GraphWrapper\n"
    "        adjacency list (2D array where each row lists neighbors of a node)\n"
    "    weights: GraphWrapper\n"
    "        same shape as connections, stores weights for connections\n"
    "    initial_labels: iterable\n"
    "        initial labels for nodes (-1 for unlabeled nodes)\n"
    "    max_iterations: int\n"
    "        maximum number of iterations\n"
    "    tolerance: float\n"
    "        convergence threshold\n"
    "    ",
    weighted_label_propagation,
    make_defaults,
};

// `perf_counter` is never used here, but the module has always offered it
// and callers reach for it; it stays as fixed behaviour.
const kf::Statement statements[] = {
    kf::import_as("numpy", "np"),
    kf::from_import("time", "perf_counter"),
    kf::define(function),
};

const kf::ModuleTable table{"graph_propagate", qualname, source, statements};

}  // namespace

PyMODINIT_FUNC PyInit_graph_propagate() { return kf::init(table); }
