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
// of the input are numbered once, and each node's table of label sums is a
// slot per label number, found in one step, with the labels met kept in a
// list in the order they were first met (the order decides ties).  A hub
// that meets thousands of labels thus costs no more per entry than a node of
// a ten-neighbour graph, and no table is made or hashed per node.
#include "arguments.hpp"
#include "csr_checks.hpp"
#include "kernels.hpp"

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

// Everything one call keeps from sweep to sweep.  Label numbers run from 0
// to C-1; number C stands for "unlabelled", and its slot is a sink: an
// unlabelled neighbour's contribution is added there and never read.  The
// inner loop then has no branch on whether a neighbour is labelled, which
// on a graph being labelled follows no pattern a predictor could learn.
struct State {
    explicit State(const int32_t* labels, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            if (labels[i] != unlabelled) {
                values.push_back(labels[i]);
            }
        }
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        sink = static_cast<int32_t>(values.size());
        width = sink <= UINT8_MAX ? 1 : sink <= UINT16_MAX ? 2 : 4;
        klass.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(width));
        with_klass([&](auto* k) {
            for (int64_t i = 0; i < n; ++i) {
                const int32_t c =
                    labels[i] == unlabelled
                        ? sink
                        : static_cast<int32_t>(
                              std::lower_bound(values.begin(), values.end(), labels[i]) -
                              values.begin());
                k[i] = static_cast<std::remove_reference_t<decltype(*k)>>(c);
            }
        });
        slot.assign(values.size() + 1, -1);
        slot[static_cast<std::size_t>(sink)] = sink;
        sums.resize(values.size() + 1);
        order.reserve(values.size());
        confidence.assign(static_cast<std::size_t>(n), 0.0);
    }

    std::vector<int32_t> values;      // the distinct labels, ascending
    int32_t sink = 0;                 // the number of "unlabelled"
    // Per node: its label's number, or sink, in as few bytes as the count of
    // labels allows.  The sweep reads it at scattered places, once per row
    // entry, so the smaller it is the more of it stays in cache: one byte a
    // node for up to 255 labels.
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
    std::vector<int32_t> slot;        // per label number: its entry in `order`, or -1
    std::vector<int32_t> order;       // the label numbers met, first met first
    std::vector<double> sums;         // per entry of `order`; the sink's last
    std::vector<int32_t> met;         // the label numbers a row points at
    std::vector<double> pulls;        // the contributions of its edges
    std::vector<double> confidence;
};

// One sweep; true when it gave some node a label.
template <class IP, class IX, class W, class K>
bool sweep(const IP* indptr, const IX* indices, const W* weights, K* klass, int32_t* labels,
           int64_t n, State& s, double& largest) {
    bool gave = false;
    largest = 0.0;
    int32_t* slot = s.slot.data();
    double* sums = s.sums.data();
    const int32_t sink = s.sink;
    for (int64_t i = 0; i < n; ++i) {
        if (static_cast<int32_t>(klass[i]) != sink) {
            continue;
        }
        const auto begin = static_cast<int64_t>(indptr[i]);
        const auto length = static_cast<int64_t>(indptr[i + 1]) - begin;
        if (static_cast<std::size_t>(length) > s.met.size()) {
            s.met.resize(static_cast<std::size_t>(length));
            s.pulls.resize(static_cast<std::size_t>(length));
        }
        // The neighbours' label numbers first, so that their scattered
        // loads overlap instead of waiting on the sums.
        int32_t* met = s.met.data();
        double* pulls = s.pulls.data();
        for (int64_t j = 0; j < length; ++j) {
            met[j] = klass[indices[begin + j]];
        }
        // The contributions in a loop of their own, which the compiler turns
        // into vector divisions.
        const W* row_weights = weights + begin;
        for (int64_t j = 0; j < length; ++j) {
            const double pull = 1.0 / static_cast<double>(row_weights[j]);
            pulls[j] = pull * pull;
        }
        s.order.clear();
        for (int64_t j = 0; j < length; ++j) {
            const int32_t c = met[j];
            const double contribution = pulls[j];
            int32_t e = slot[c];
            if (e < 0) [[unlikely]] {
                e = static_cast<int32_t>(s.order.size());
                slot[c] = e;
                s.order.push_back(c);
                sums[e] = contribution;
            } else {
                sums[e] += contribution;
            }
        }
        int32_t best = unlabelled;
        double best_sum = -1.0;
        const auto entries = static_cast<int32_t>(s.order.size());
        for (int32_t e = 0; e < entries; ++e) {
            const int32_t c = s.order[static_cast<std::size_t>(e)];
            if (sums[e] > best_sum) {
                best = c;
                best_sum = sums[e];
            }
            slot[c] = -1;
        }
        const double change = std::fabs(s.confidence[static_cast<std::size_t>(i)] - best_sum);
        if (change > largest) {
            largest = change;
        }
        s.confidence[static_cast<std::size_t>(i)] = best_sum;
        if (best != unlabelled) {
            klass[i] = static_cast<K>(best);
            labels[i] = s.values[static_cast<std::size_t>(best)];
            gave = true;
        }
    }
    return gave;
}

const char* const names[] = {"indptr", "indices", "weights", "labels", "max_iterations",
                             "tolerance"};
const Signature signature{"csr_propagate", names, 4};

template <class F>
decltype(auto) with_weights(const void* data, int width, F&& f) {
    if (width == 4) {
        return f(static_cast<const float*>(data));
    }
    return f(static_cast<const double*>(data));
}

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
        with_csr(csr, [&](auto* indptr, auto* indices) {
            if (!check_csr(indptr, n, indices, csr.indices.size, failure)) {
                return;
            }
            const auto used = static_cast<long long>(indptr[n]);
            if (weight_count < used) {
                failure.set(PyExc_ValueError,
                            "weights has %lld entries, indptr ends at %lld",
                            static_cast<long long>(weight_count), used);
                return;
            }
            owned = std::make_unique<State>(labels, n);
            state = owned.get();
        });
    });
    if (!ok) {
        return nullptr;
    }
    uint64_t sweeps = 0;
    bool converged = false;
    while (sweeps < max_iterations) {
        double largest = 0.0;
        bool gave = false;
        ok = without_gil([&](Failure&) {
            with_csr(csr, [&](auto* indptr, auto* indices) {
                with_weights(weights, weight_width, [&](auto* w) {
                    state->with_klass([&](auto* klass) {
                        gave = sweep(indptr, indices, w, klass, labels, n, *state, largest);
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
