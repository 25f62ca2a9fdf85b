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
#include "arguments.hpp"
#include "edge_forest.hpp"
#include "kernels.hpp"
#include "union_find.hpp"

#include <algorithm>

namespace korlith::kernels {

namespace {

// How many edges ahead the loop asks for the parents it will need.
constexpr int64_t ahead = 12;
// Fewer edges than this per thread are not worth a thread.
constexpr int64_t edges_per_thread = int64_t{1} << 16;
constexpr int64_t nodes_per_thread = int64_t{1} << 18;

template <class P, bool shared, class T>
bool link_edges(Forest<P>& forest, const T* ends, int64_t begin, int64_t end, int64_t n) {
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
        const auto u = static_cast<uint64_t>(static_cast<int64_t>(ends[2 * e]));
        const auto v = static_cast<uint64_t>(static_cast<int64_t>(ends[2 * e + 1]));
        if (u >= limit || v >= limit) [[unlikely]] {
            return false;
        }
        if constexpr (shared) {
            forest.unite_shared(static_cast<P>(u), static_cast<P>(v));
        } else {
            forest.unite(static_cast<P>(u), static_cast<P>(v));
        }
    }
    return true;
}

int threads_for(int64_t count, int64_t per_thread, int threads) {
    return static_cast<int>(std::clamp<int64_t>(count / per_thread, 1, threads));
}

}  // namespace

template <class P>
bool edge_forest(const Ids& ends, int64_t m, int64_t n, P* parent, int threads) {
    Forest<P> forest(parent);
    const int node_threads = threads_for(n, nodes_per_thread, threads);
    const int edge_threads = threads_for(m, edges_per_thread, threads);
    run_threads(node_threads, [&](int t) {
        int64_t begin, end;
        piece_of(n, node_threads, t, begin, end);
        forest.reset(begin, end);
    });
    bool ok = true;
    if (edge_threads == 1) {
        ok = with_ids(ends, [&](auto* e) { return link_edges<P, false>(forest, e, 0, m, n); });
    } else {
        std::atomic<bool> all_in_range{true};
        run_threads(edge_threads, [&](int t) {
            int64_t begin, end;
            piece_of(m, edge_threads, t, begin, end);
            if (!with_ids(ends, [&](auto* e) {
                    return link_edges<P, true>(forest, e, begin, end, n);
                })) {
                all_in_range.store(false, std::memory_order_relaxed);
            }
        });
        ok = all_in_range.load();
    }
    if (!ok) {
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

template bool edge_forest<int32_t>(const Ids&, int64_t, int64_t, int32_t*, int);
template bool edge_forest<int64_t>(const Ids&, int64_t, int64_t, int64_t*, int);

int64_t first_outside(const Ids& ends, int64_t n) {
    return with_ids(ends, [&](auto* e) -> int64_t {
        for (Py_ssize_t i = 0; i < ends.size; ++i) {
            if (e[i] < 0 || e[i] >= n) {
                return e[i];
            }
        }
        return 0;
    });
}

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
        if (!edge_forest(edges.ends, edges.m, n, parent, threads)) {
            failure.set(PyExc_ValueError, "edges holds the node index %lld, outside 0..%lld",
                        static_cast<long long>(first_outside(edges.ends, n)),
                        static_cast<long long>(n - 1));
        }
    });
    return ok ? result.release() : nullptr;
}

}  // namespace korlith::kernels
