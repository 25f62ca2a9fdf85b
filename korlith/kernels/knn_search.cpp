// knn_search: approximate Euclidean neighbours of new float32 points, by a
// best-first walk over a graph of the training points (the symmetric graph
// of the fit), starting from the nearest of a fixed sample of them.
#include "arguments.hpp"
#include "distance.hpp"
#include "kernels.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

namespace korlith::kernels {

namespace {

// Arguments are checked and the output arrays made while the interpreter lock is held; the search
// itself runs without it, over pieces of the query rows on several threads. Each query measures
// the same evenly spread sample of points, enters the graph at the nearest of them, and follows
// neighbour lists outward while two heaps track what to keep and what to expand. Comparisons use
// squared distances paired with ids, so equal distances fall to the smaller id. Broken graph rows
// are noted in per-piece flags and become one ValueError after the threads are done.
constexpr float infinity = std::numeric_limits<float>::infinity();

const char* const search_names[] = {"points", "indptr", "indices", "queries", "k", "breadth",
                                    "n_jobs"};
const Signature search_signature{"knn_search", search_names, 5};

}  // namespace

PyObject* knn_search(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[7];
    float* points = nullptr;
    Py_ssize_t n = 0;
    Py_ssize_t d = 0;
    float* queries = nullptr;
    Py_ssize_t q = 0;
    Py_ssize_t qd = 0;
    Ids indptr;
    Ids indices;
    int64_t k = 0;
    int64_t breadth = 64;
    int threads = 1;
    // The chain stops at the first argument that fails, and its order matters: `k` is checked
    // against `n`, which is filled in when `points` is read. Without a `breadth` argument, the 64
    // set above stays.
    if (!parse(search_signature, args, nargs, kwnames, arg) ||
        !float32_table_arg(arg[0], "points", false, points, n, d) || !ids_arg(arg[1], "indptr", indptr) ||
        !ids_arg(arg[2], "indices", indices) || !float32_table_arg(arg[3], "queries", false, queries, q, qd) ||
        !count_arg(arg[4], "k", n, k) ||
        (arg[5] && !count_arg(arg[5], "breadth", INT32_MAX, breadth)) ||
        !jobs_arg(arg[6], threads)) {
        return nullptr;
    }
    if (qd != d) {
        PyErr_Format(PyExc_ValueError, "queries has %zd columns, points has %zd", qd, d);
        return nullptr;
    }
    // Row v ends at indptr[v + 1], so the last node, n - 1, needs an entry at index n.
    if (indptr.size != n + 1) {
        PyErr_Format(PyExc_ValueError, "indptr has %zd entries, expected %zd", indptr.size, n + 1);
        return nullptr;
    }
    // The walk's result is cut from the `breadth` kept entries, so fewer than `k` of them could
    // not fill a row. With k = 100 and the default 64, breadth becomes 100.
    breadth = std::max(breadth, k);
    Ref found = new_matrix(q, static_cast<Py_ssize_t>(k), NPY_INT32);
    Ref found_dist = new_matrix(q, static_cast<Py_ssize_t>(k), NPY_FLOAT32);
    if (!found || !found_dist) {
        return nullptr;
    }
    int32_t* ind_out = data_of<int32_t>(found);
    float* dist_out = data_of<float>(found_dist);
    const bool ok = without_gil([&](Failure& failure) {
        // Rows are read through checked bounds: the graph comes from the
        // caller, and another thread may be changing it.
        auto row_start = [&](int64_t v) {
            // The generic lambda is instantiated for each id type with_ids passes it; widening to
            // int64 here lets the walk use one type throughout.
            return with_ids(indptr, [&](auto* p) { return static_cast<int64_t>(p[v]); });
        };
        auto column = [&](int64_t e) {
            return with_ids(indices, [&](auto* p) { return static_cast<int64_t>(p[e]); });
        };
        // The start of every walk: the nearest of an evenly spaced sample.
        const int64_t sample = std::min<int64_t>(n, std::max<int64_t>(256, static_cast<int64_t>(
                                                     4.0 * std::sqrt(static_cast<double>(n)))));
        std::vector<int32_t> starts(static_cast<std::size_t>(sample));
        for (int64_t i = 0; i < sample; ++i) {
            // Multiplying before dividing spreads the rounding evenly and keeps each id below n.
            // For n = 10000 the sample is max(256, 400) = 400 and the starts are 0, 25, 50 and so
            // on; for n = 100 every row is a start. With n = 0 the loop, and so the division,
            // never runs.
            starts[static_cast<std::size_t>(i)] = static_cast<int32_t>(i * n / sample);
        }
        // One byte per piece, so threads write to separate objects. A vector<bool> would pack the
        // flags into shared words, and two threads setting theirs would race.
        std::vector<uint8_t> bad(static_cast<std::size_t>(threads), 0);
        run_threads(threads, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(q, threads, t, lo, hi);
            using Entry = std::pair<float, int32_t>;
            std::vector<Entry> seeds;
            // Visited ids in an open-addressing set, emptied per query.
            std::vector<int32_t> seen(1024, -1);
            std::size_t seen_count = 0;
            auto mark = [&](int32_t v) {
                // Growing before the table is more than half full leaves empty slots, which the
                // probe loops need in order to end. The 513th id takes 1024 slots to 2048. A slot
                // depends on the table size, so old ids must be placed again; the size stays a
                // power of two because the mask `size - 1` relies on it.
                if (2 * (seen_count + 1) > seen.size()) {
                    std::vector<int32_t> old(seen.size() * 2, -1);
                    old.swap(seen);
                    seen_count = 0;
                    for (const int32_t u : old) {
                        if (u >= 0) {
                            std::size_t h = (static_cast<uint32_t>(u) * 0x9E3779B1u) & (seen.size() - 1);
                            while (seen[h] >= 0) {
                                h = (h + 1) & (seen.size() - 1);
                            }
                            seen[h] = u;
                            ++seen_count;
                        }
                    }
                }
                // This must stay the same formula as in the regrowth above, or an id already
                // present would be looked for in the wrong place and visited twice.
                std::size_t h = (static_cast<uint32_t>(v) * 0x9E3779B1u) & (seen.size() - 1);
                while (seen[h] >= 0) {
                    if (seen[h] == v) {
                        return false;
                    }
                    h = (h + 1) & (seen.size() - 1);
                }
                seen[h] = v;
                ++seen_count;
                return true;
            };
            for (int64_t i = lo; i < hi; ++i) {
                const float* x = queries + i * d;
                // Clearing keeps the size the table has grown to, so later queries of this piece
                // seldom regrow it.
                std::fill(seen.begin(), seen.end(), -1);
                seen_count = 0;
                seeds.clear();
                for (const int32_t s : starts) {
                    seeds.emplace_back(squared_distance(x, points + static_cast<int64_t>(s) * d, d), s);
                }
                std::sort(seeds.begin(), seeds.end());
                // best: the `breadth` nearest met so far (a max-heap);
                // open: the ones whose neighbours are still to be looked at.
                std::priority_queue<Entry> best;
                std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
                const auto take = std::min<std::size_t>(seeds.size(), 8);
                for (std::size_t j = 0; j < take; ++j) {
                    // The result can be ignored: the sample is never larger than n, so the starts
                    // are distinct.
                    mark(seeds[j].second);
                    best.push(seeds[j]);
                    open.push(seeds[j]);
                }
                while (!open.empty()) {
                    const Entry here = open.top();
                    open.pop();
                    // `open` yields its nearest entry first, so once that one is farther than the
                    // worst kept, the rest are too. With 64 kept, the worst at squared distance
                    // 9.0, an entry at 9.5 ends the walk.
                    if (static_cast<int64_t>(best.size()) >= breadth && here > best.top()) {
                        break;
                    }
                    const int64_t v = here.second;
                    const int64_t begin = row_start(v);
                    const int64_t end = row_start(v + 1);
                    // Checked before `column` reads anything in the row. Failure ends this query's
                    // walk, though the piece goes on to its other queries; the flag makes the
                    // whole call fail later.
                    if (begin < 0 || end < begin || end > indices.size) {
                        bad[static_cast<std::size_t>(t)] = 1;
                        break;
                    }
                    for (int64_t e = begin; e < end; ++e) {
                        const int64_t u = column(e);
                        // The id must be in range before it is narrowed to int32 or used to find a
                        // row of `points`.
                        if (u < 0 || u >= n) {
                            bad[static_cast<std::size_t>(t)] = 1;
                            break;
                        }
                        if (!mark(static_cast<int32_t>(u))) {
                            continue;
                        }
                        const Entry next{squared_distance(x, points + u * d, d),
                                         static_cast<int32_t>(u)};
                        // A node that is not kept is not expanded either, which is what makes the
                        // search approximate. Up to 8 seeds enter `best` whatever `breadth` is:
                        // with breadth 3 it stays at 8, as each push is then matched by one pop.
                        if (static_cast<int64_t>(best.size()) < breadth || next < best.top()) {
                            best.push(next);
                            open.push(next);
                            if (static_cast<int64_t>(best.size()) > breadth) {
                                best.pop();
                            }
                        }
                    }
                }
                while (static_cast<int64_t>(best.size()) > k) {
                    best.pop();
                }
                for (int64_t j = k - 1; j >= 0; --j) {
                    if (best.empty()) {
                        ind_out[i * k + j] = -1;
                        dist_out[i * k + j] = infinity;
                        continue;
                    }
                    // The heap hands out its farthest entry first, hence the filling from the last
                    // column. For k = 3 and squared distances 9, 4 and 1, columns 2, 1 and 0 get
                    // 3, 2 and 1.
                    ind_out[i * k + j] = best.top().second;
                    dist_out[i * k + j] = std::sqrt(best.top().first);
                    best.pop();
                }
            }
        });
        if (std::find(bad.begin(), bad.end(), 1) != bad.end()) {
            failure.set(PyExc_ValueError,
                        "indptr and indices must describe rows of ids in 0..%zd", n - 1);
        }
    });
    if (!ok) {
        return nullptr;
    }
    // PyTuple_Pack takes its own reference to each array, so the tuple keeps them alive after this
    // function's own handles are gone.
    return PyTuple_Pack(2, found.get(), found_dist.get());
}

}  // namespace korlith::kernels
