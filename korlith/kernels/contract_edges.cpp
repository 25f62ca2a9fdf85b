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
// index a parent array directly; sparse or huge ones are numbered first by
// sorting them.  Numbering keeps the order of the ids, so the smallest
// number of a component is its smallest id either way.
#include "arguments.hpp"
#include "edge_forest.hpp"
#include "kernels.hpp"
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

struct Plan {
    std::vector<int32_t> parent;  // dense: per id; sparse: unused
    std::vector<uint8_t> seen;    // dense: per id, 1 where it occurs
    std::vector<int64_t> ids;     // sparse: the distinct ids, ascending
    std::vector<int64_t> root;    // sparse: per id number, its root's number
    int64_t rows = 0;
    bool dense = true;

    void build(const Edges& edges, int threads, Failure& failure);
    void write(int64_t* out) const;
};

void Plan::build(const Edges& edges, int threads, Failure& failure) {
    const Ids& ends = edges.ends;
    const int64_t count = ends.size;
    int64_t largest = -1;
    int64_t negative = 0;
    with_ids(ends, [&](auto* e) {
        for (int64_t i = 0; i < count; ++i) {
            largest = std::max<int64_t>(largest, e[i]);
            negative = std::min<int64_t>(negative, e[i]);
        }
    });
    if (negative < 0) {
        const int64_t bad = with_ids(ends, [&](auto* e) -> int64_t {
            for (int64_t i = 0; i < count; ++i) {
                if (e[i] < 0) {
                    return e[i];
                }
            }
            return 0;
        });
        failure.set(PyExc_ValueError, "edges holds the node index %lld; ids must be >= 0",
                    static_cast<long long>(bad));
        return;
    }
    const int64_t span = largest + 1;
    dense = span < INT32_MAX && span <= dense_factor * count + dense_slack;
    if (dense) {
        parent.resize(static_cast<std::size_t>(span));
        seen.assign(static_cast<std::size_t>(span), 0);
        edge_forest(ends, edges.m, span, parent.data(), threads);
        with_ids(ends, [&](auto* e) {
            for (int64_t i = 0; i < count; ++i) {
                seen[static_cast<std::size_t>(e[i])] = 1;
            }
        });
        for (int64_t v = 0; v < span; ++v) {
            rows += seen[static_cast<std::size_t>(v)] & (parent[static_cast<std::size_t>(v)] != v);
        }
        return;
    }
    with_ids(ends, [&](auto* e) { ids.assign(e, e + count); });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const auto k = static_cast<int64_t>(ids.size());
    // Each endpoint finds its number in an open-addressing table at most
    // half full: a probe or two where a binary search over millions of ids
    // waits on a cache miss and a mispredicted branch at nearly every step.
    int bits = 1;
    while ((int64_t{1} << bits) < 2 * k) {
        ++bits;
    }
    const std::size_t mask = (std::size_t{1} << bits) - 1;
    const auto home = [&](int64_t id) {
        return static_cast<std::size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >>
                                        (64 - bits));
    };
    std::vector<int64_t> held(mask + 1, -1);  // ids are never negative
    std::vector<int64_t> number(mask + 1);
    for (int64_t c = 0; c < k; ++c) {
        std::size_t h = home(ids[static_cast<std::size_t>(c)]);
        while (held[h] != -1) {
            h = (h + 1) & mask;
        }
        held[h] = ids[static_cast<std::size_t>(c)];
        number[h] = c;
    }
    std::vector<int64_t> numbered(static_cast<std::size_t>(count));
    run_threads(threads, [&](int t) {
        int64_t begin, end;
        piece_of(count, threads, t, begin, end);
        with_ids(ends, [&](auto* e) {
            for (int64_t i = begin; i < end; ++i) {
                const auto id = static_cast<int64_t>(e[i]);
                std::size_t h = home(id);
                while (held[h] != id) {
                    h = (h + 1) & mask;
                }
                numbered[static_cast<std::size_t>(i)] = number[h];
            }
        });
    });
    root.resize(static_cast<std::size_t>(k));
    edge_forest(Ids{numbered.data(), count, 8}, edges.m, k, root.data(), threads);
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
    const auto k = static_cast<int64_t>(ids.size());
    for (int64_t c = 0; c < k; ++c) {
        const int64_t r = root[static_cast<std::size_t>(c)];
        if (r != c) {
            *out++ = ids[static_cast<std::size_t>(c)];
            *out++ = ids[static_cast<std::size_t>(r)];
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
