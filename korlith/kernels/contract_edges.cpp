// contract_edges: the forest of an edge list's components over arbitrary
// non-negative ids, each node that is not its component's smallest id paired
// with that smallest id.  A partition of a large edge list shrinks to this
// forest before it meets the others.
//
// In Python terms:
//
//     def contract_edges(edges, n_jobs=1):
//         ids = sorted(set(edges.ravel()))               # none negative
//         root = edge_components(compact(edges, ids), len(ids))
//         return [(ids[c], ids[root[c]]) for c in range(len(ids)) if root[c] != c]
//
// Ids that are dense enough (the largest below a few times the edge count)
// index a parent array directly; sparse or huge ones, up to 2**63 - 1, are
// numbered first through the label index, in ascending order.  Numbering
// keeps the order of the ids, so the smallest number of a component is its
// smallest id either way.
//
// The edges are the caller's and may change while the call runs (another
// thread, or a signal handler run by the Ctrl-C checks).  Every id is
// checked where it is read: the dense path links only ids below the parent
// array's size, and the sparse path links its own numbered copy, an id it
// never numbered stopping the call.
#include "arguments.hpp"
#include "edge_forest.hpp"
#include "kernels.hpp"
#include "label_index.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace korlith::kernels {

namespace {

// Ids up to this many times the endpoint count go straight into a parent
// array: its size then stays within a small multiple of the edges'.
constexpr int64_t dense_factor = 4;
constexpr int64_t dense_slack = 1 << 16;
// Endpoints per thread when the sparse path numbers them.
constexpr int64_t ends_per_thread = 1 << 16;

[[gnu::cold]] void changed(Failure& failure, int64_t value) {
    failure.set(PyExc_RuntimeError,
                "edges changed while contract_edges read them: an id became %lld",
                static_cast<long long>(value));
}

struct Plan {
    std::vector<int32_t> parent;  // dense: per id; sparse: unused
    std::vector<uint8_t> seen;    // dense: per id, 1 where it occurs
    frame::LabelIndex<int64_t, int64_t> ids;  // sparse: the distinct ids, numbered ascending
    std::vector<int64_t> root;    // sparse: per id number, its root's number
    int64_t rows = 0;
    bool dense = true;

    void build(const Edges& edges, int threads, Failure& failure);
    void build_dense(const Edges& edges, int64_t span, int threads, Failure& failure);
    void build_sparse(const Edges& edges, int threads, Failure& failure);
    void write(int64_t* out) const;
};

void Plan::build(const Edges& edges, int threads, Failure& failure) {
    const Ids& ends = edges.ends;
    const int64_t count = ends.size;
    int64_t largest = -1;
    int64_t negative = 0;
    with_ids(ends, [&](auto* e) {
        for (int64_t i = 0; i < count; ++i) {
            const auto v = static_cast<int64_t>(e[i]);
            largest = std::max(largest, v);
            negative = std::min(negative, v);
        }
    });
    if (negative < 0) {
        failure.set(PyExc_ValueError, "edges holds the node index %lld; ids must be >= 0",
                    static_cast<long long>(negative));
        return;
    }
    // Compared before adding one: the largest id may be 2**63 - 1.
    dense = largest < INT32_MAX - 1 && largest < dense_factor * count + dense_slack;
    if (dense) {
        build_dense(edges, largest + 1, threads, failure);
    } else {
        build_sparse(edges, threads, failure);
    }
}

void Plan::build_dense(const Edges& edges, int64_t span, int threads, Failure& failure) {
    const Ids& ends = edges.ends;
    const int64_t count = ends.size;
    parent.resize(static_cast<std::size_t>(span));
    seen.assign(static_cast<std::size_t>(span), 0);
    int64_t outside = 0;
    if (!edge_forest(ends, edges.m, span, parent.data(), threads, failure, outside)) {
        if (!failure.failed()) {
            changed(failure, outside);
        }
        return;
    }
    const auto limit = static_cast<uint64_t>(span);
    const int64_t bad = with_ids(ends, [&](auto* e) -> int64_t {
        for (int64_t i = 0; i < count; ++i) {
            const auto v = static_cast<uint64_t>(static_cast<int64_t>(e[i]));
            if (v >= limit) [[unlikely]] {
                return i;
            }
            seen[v] = 1;
        }
        return count;
    });
    if (bad != count) {
        changed(failure, with_ids(ends, [&](auto* e) { return static_cast<int64_t>(e[bad]); }));
        return;
    }
    for (int64_t v = 0; v < span; ++v) {
        rows += seen[static_cast<std::size_t>(v)] & (parent[static_cast<std::size_t>(v)] != v);
    }
}

void Plan::build_sparse(const Edges& edges, int threads, Failure& failure) {
    const Ids& ends = edges.ends;
    const int64_t count = ends.size;
    std::vector<int64_t> numbered;
    {
        std::vector<int64_t> sorted;
        with_ids(ends, [&](auto* e) { sorted.assign(e, e + count); });
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        // Numbered in ascending order, so the numbers ascend with the ids.
        if (!ids.assign_distinct(sorted.data(), sorted.size())) {
            failure.memory();
            return;
        }
        sorted.swap(numbered);
    }
    if (failure.interrupted()) {
        return;
    }
    numbered.resize(static_cast<std::size_t>(count));
    const int pieces = threads_for(count, ends_per_thread, threads);
    std::vector<int64_t> bad(static_cast<std::size_t>(pieces), count);
    run_threads(pieces, [&](int t) {
        int64_t begin, end;
        piece_of(count, pieces, t, begin, end);
        with_ids(ends, [&](auto* e) {
            bad[static_cast<std::size_t>(t)] = static_cast<int64_t>(
                static_cast<std::size_t>(begin) +
                ids.number_each(e + begin, static_cast<std::size_t>(end - begin), int64_t{-1},
                                numbered.data() + begin, int64_t{-1}));
            if (bad[static_cast<std::size_t>(t)] == end) {
                bad[static_cast<std::size_t>(t)] = count;
            }
        });
    });
    for (const int64_t at : bad) {
        if (at != count) {
            changed(failure, with_ids(ends, [&](auto* e) { return static_cast<int64_t>(e[at]); }));
            return;
        }
    }
    const int64_t k = ids.size();
    root.resize(static_cast<std::size_t>(k));
    int64_t outside = 0;
    if (!edge_forest(Ids{numbered.data(), count, 8}, edges.m, k, root.data(), threads, failure,
                     outside)) {
        if (!failure.failed()) {
            changed(failure, outside);
        }
        return;
    }
    for (int64_t c = 0; c < k; ++c) {
        rows += root[static_cast<std::size_t>(c)] != c;
    }
}

void Plan::write(int64_t* out) const {
    if (dense) {
        const auto span = static_cast<int64_t>(parent.size());
        for (int64_t v = 0; v < span; ++v) {
            const int32_t r = parent[static_cast<std::size_t>(v)];
            if (seen[static_cast<std::size_t>(v)] && r != v) {
                *out++ = v;
                *out++ = r;
            }
        }
        return;
    }
    const int64_t k = ids.size();
    const int64_t* id = ids.keys();
    for (int64_t c = 0; c < k; ++c) {
        const int64_t r = root[static_cast<std::size_t>(c)];
        if (r != c) {
            *out++ = id[c];
            *out++ = id[r];
        }
    }
}

const char* const names[] = {"edges", "n_jobs"};
const Signature signature{"contract_edges", names, 1};

}  // namespace

PyObject* contract_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[2];
    Edges edges;
    int threads = 1;
    if (!parse(signature, args, nargs, kwnames, arg) || !edges_arg(arg[0], "edges", edges) ||
        !jobs_arg(arg[1], threads)) {
        return nullptr;
    }
    Plan plan;
    if (!without_gil([&](Failure& failure) { plan.build(edges, threads, failure); })) {
        return nullptr;
    }
    Ref result = new_matrix(static_cast<Py_ssize_t>(plan.rows), 2, NPY_INT64);
    if (!result) {
        return nullptr;
    }
    int64_t* out = data_of<int64_t>(result);
    without_gil([&](Failure&) { plan.write(out); });
    return result.release();
}

}  // namespace korlith::kernels
