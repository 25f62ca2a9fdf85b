// edge_components: connected components of an (m, 2) edge list.
//
// In Python terms:
//
//     def edge_components(edges, n, n_jobs=1):
//         parent = list(range(n))
//         for u, v in edges:              # ids checked against 0..n-1
//             link(find(u), find(v))      # the larger root under the smaller
//         return [find(v) for v in range(n)]
//
// The forest lives in the result array itself, so the call needs no memory
// beyond it.  Every edge costs two finds whose first loads are scattered over
// the whole array; the loop asks for them a few edges ahead, so that on a
// large graph those cache misses overlap instead of coming one by one.
//
// Each endpoint is read once and checked against 0..n-1 where it is used,
// so another thread writing into `edges` meanwhile changes the answer at
// worst, and a signal handler run by the Ctrl-C checks may do the same.
#include "arguments.hpp"
#include "edge_forest.hpp"
#include "kernels.hpp"
#include "union_find.hpp"

#include <cstdint>
#include <vector>

namespace korlith::kernels {

namespace {

// How many edges ahead the loop asks for the parents it will need.
constexpr int64_t ahead = 12;

// Links edges [begin, end).  Returns end, or the position of the first
// endpoint outside 0..n-1, `outside` then holding it.  Each endpoint is
// read once and checked before it indexes anything.
template <class P, bool shared, class T>
int64_t link_edges(Forest<P>& forest, const T* ends, int64_t begin, int64_t end, int64_t n,
                   int64_t& outside) {
    P* parent = forest.data();
    const auto limit = static_cast<uint64_t>(n);
    for (int64_t e = begin; e < end; ++e) {
        if (e + ahead < end) {
            const auto pu = static_cast<uint64_t>(static_cast<int64_t>(ends[2 * (e + ahead)]));
            const auto pv =
                static_cast<uint64_t>(static_cast<int64_t>(ends[2 * (e + ahead) + 1]));
            __builtin_prefetch(parent + (pu < limit ? pu : 0), 1);
            __builtin_prefetch(parent + (pv < limit ? pv : 0), 1);
        }
        const auto u = static_cast<int64_t>(ends[2 * e]);
        const auto v = static_cast<int64_t>(ends[2 * e + 1]);
        if (static_cast<uint64_t>(u) >= limit || static_cast<uint64_t>(v) >= limit) [[unlikely]] {
            outside = static_cast<uint64_t>(u) >= limit ? u : v;
            return 2 * e + (static_cast<uint64_t>(u) >= limit ? 0 : 1);
        }
        if constexpr (shared) {
            forest.unite_shared(static_cast<P>(u), static_cast<P>(v));
        } else {
            forest.unite(static_cast<P>(u), static_cast<P>(v));
        }
    }
    return 2 * end;
}

// How many edges a thread links between two looks at whether to stop.
constexpr int64_t step = int64_t{1} << 16;

// Links all m edges on `threads` threads, each taking one piece, and looks
// for Ctrl-C every `every` edges or so (run_in_steps).  True when every id
// was in range; otherwise `outside` is the first one out of range in array
// order, or `failure` holds the handler's exception.
template <class P>
bool link_all(Forest<P>& forest, const Ids& ends, int64_t m, int64_t n, int threads,
              int64_t every, Failure& failure, int64_t& outside) {
    // Each piece keeps its first bad endpoint; the lowest piece's is the
    // first in array order, the one a single thread would have found.
    std::vector<int64_t> where(static_cast<std::size_t>(threads), INT64_MAX);
    std::vector<int64_t> value(static_cast<std::size_t>(threads), 0);
    with_ids(ends, [&](auto* e) {
        run_in_steps(
            threads, m, step, every,
            [&](int t, int64_t begin, int64_t end) -> int64_t {
                const auto at = static_cast<std::size_t>(t);
                const int64_t reached =
                    threads == 1 ? link_edges<P, false>(forest, e, begin, end, n, value[at])
                                 : link_edges<P, true>(forest, e, begin, end, n, value[at]);
                if (reached != 2 * end) {
                    where[at] = reached;
                    return -1;
                }
                return end - begin;
            },
            [&] { return failure.interrupted(); });
    });
    if (failure.failed()) {
        return false;
    }
    for (int t = 0; t < threads; ++t) {
        if (where[static_cast<std::size_t>(t)] != INT64_MAX) {
            outside = value[static_cast<std::size_t>(t)];
            return false;
        }
    }
    return true;
}

}  // namespace

template <class P>
bool edge_forest(const Ids& ends, int64_t m, int64_t n, P* parent, int threads, Failure& failure,
                 int64_t& outside) {
    const Thresholds::Values limits = thresholds.now();
    Forest<P> forest(parent);
    const int node_threads = threads_for(n, limits.nodes_per_thread, threads);
    run_threads(node_threads, [&](int t) {
        int64_t begin, end;
        piece_of(n, node_threads, t, begin, end);
        forest.reset(begin, end);
    });
    const int edge_threads = threads_for(m, limits.edges_per_thread, threads);
    if (!link_all(forest, ends, m, n, edge_threads, limits.edges_between_checks, failure,
                  outside)) {
        return false;
    }
    if (node_threads == 1) {
        forest.flatten(n);
    } else {
        run_threads(node_threads, [&](int t) {
            int64_t begin, end;
            piece_of(n, node_threads, t, begin, end);
            forest.flatten_shared(begin, end);
        });
    }
    return true;
}

template bool edge_forest<int32_t>(const Ids&, int64_t, int64_t, int32_t*, int, Failure&,
                                   int64_t&);
template bool edge_forest<int64_t>(const Ids&, int64_t, int64_t, int64_t*, int, Failure&,
                                   int64_t&);

namespace {

const char* const names[] = {"edges", "n", "n_jobs"};
const Signature signature{"edge_components", names, 2};

}  // namespace

PyObject* edge_components(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[3];
    Edges edges;
    int64_t n = 0;
    int threads = 1;
    if (!parse(signature, args, nargs, kwnames, arg) || !edges_arg(arg[0], "edges", edges) ||
        !count_arg(arg[1], "n", id_limit(edges.ends.width), n) || !jobs_arg(arg[2], threads)) {
        return nullptr;
    }
    Ref result = new_array(static_cast<Py_ssize_t>(n), NPY_INT64);
    if (!result) {
        return nullptr;
    }
    int64_t* parent = data_of<int64_t>(result);
    const bool ok = without_gil([&](Failure& failure) {
        int64_t outside = 0;
        if (!edge_forest(edges.ends, edges.m, n, parent, threads, failure, outside) &&
            !failure.failed()) {
            failure.set(PyExc_ValueError, "edges holds the node index %lld, outside 0..%lld",
                        static_cast<long long>(outside), static_cast<long long>(n - 1));
        }
    });
    return ok ? result.release() : nullptr;
}

}  // namespace korlith::kernels
