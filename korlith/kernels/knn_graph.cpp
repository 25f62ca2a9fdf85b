// knn_graph: approximate Euclidean neighbours of float32 points, found the
// way NN-descent finds them.
//
// It seeds every point's list of candidates from the leaves of a few
// random-projection trees (all pairs inside a leaf), then improves the lists
// by local joins over the neighbours of neighbours (forward and reverse
// edges) until a round changes almost nothing.  A join offers pairs to the
// lists of both ends; the offers are gathered in batches and applied by the
// thread that owns each list, so no list is written by two threads.  Lists
// are ordered by (distance, id), a total order, so the k best of the
// candidates offered do not depend on the order they arrive in, and the
// result is the same for every thread count.
#include "arguments.hpp"
#include "distance.hpp"
#include "kernels.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace korlith::kernels {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

// splitmix64: small, and good enough to pick split points.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int64_t below(int64_t n) { return static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
};

// ------------------------------------------------------------ lists

// The k best candidates of every point, ordered by (distance, id); an empty
// slot holds id -1 at infinity.  `fresh` marks the entries that arrived
// since the round before, which the next round joins.
struct Lists {
    int64_t n = 0;
    int k = 0;
    std::vector<int32_t> ids;
    std::vector<float> dist;
    std::vector<uint8_t> fresh;

    Lists(int64_t points, int width)
        : n(points), k(width), ids(static_cast<std::size_t>(points * width), -1),
          dist(static_cast<std::size_t>(points * width), infinity),
          fresh(static_cast<std::size_t>(points * width), 0) {}

    // Puts (d, id) into p's list if it is among the k best and not there yet.
    bool insert(int64_t p, int32_t id, float d) {
        const std::size_t base = static_cast<std::size_t>(p) * static_cast<std::size_t>(k);
        int32_t* row = ids.data() + base;
        float* far = dist.data() + base;
        uint8_t* flag = fresh.data() + base;
        const int last = k - 1;
        if (d > far[last] || (d == far[last] && (row[last] < 0 ? false : id >= row[last]))) {
            return false;
        }
        int at = last;
        while (at > 0 && (far[at - 1] > d || (far[at - 1] == d && row[at - 1] > id))) {
            --at;
        }
        // A point's distance to p comes out the same bytes every time it is
        // computed, so an id already in the list sits just before `at`.
        if (at > 0 && row[at - 1] == id) {
            return false;
        }
        for (int j = last; j > at; --j) {
            row[j] = row[j - 1];
            far[j] = far[j - 1];
            flag[j] = flag[j - 1];
        }
        row[at] = id;
        far[at] = d;
        flag[at] = 1;
        return true;
    }
};

// ------------------------------------------------------------ trees

// One random-projection tree over all points: `order` lists the points
// leaf by leaf, `leaves` holds the leaf starts and, last, n.
void build_tree(const float* points, int64_t n, Py_ssize_t d, int leaf_size, uint64_t seed,
                std::vector<int32_t>& order, std::vector<int64_t>& leaves) {
    order.resize(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        order[static_cast<std::size_t>(i)] = static_cast<int32_t>(i);
    }
    leaves.clear();
    Random random{seed};
    std::vector<float> normal(static_cast<std::size_t>(d));
    std::vector<std::pair<int64_t, int64_t>> stack{{0, n}};
    std::vector<std::pair<int64_t, int64_t>> done;
    while (!stack.empty()) {
        auto [begin, end] = stack.back();
        stack.pop_back();
        const int64_t size = end - begin;
        if (size <= leaf_size) {
            done.emplace_back(begin, end);
            continue;
        }
        int32_t* first = order.data() + begin;
        const float* a = points + static_cast<int64_t>(first[random.below(size)]) * d;
        const float* b = points + static_cast<int64_t>(first[random.below(size)]) * d;
        float offset = 0.0f;
        for (Py_ssize_t j = 0; j < d; ++j) {
            normal[static_cast<std::size_t>(j)] = a[j] - b[j];
            offset += normal[static_cast<std::size_t>(j)] * 0.5f * (a[j] + b[j]);
        }
        auto side = [&](int32_t i) {
            const float* x = points + static_cast<int64_t>(i) * d;
            float s = 0.0f;
            for (Py_ssize_t j = 0; j < d; ++j) {
                s += normal[static_cast<std::size_t>(j)] * x[j];
            }
            return s < offset;
        };
        int32_t* middle = std::partition(first, first + size, side);
        int64_t split = middle - order.data();
        if (split - begin < size / 8 || end - split < size / 8) {
            // Duplicates, or a plane that only shaves a corner off: cut the
            // node at random instead, so the tree stays shallow.
            for (int64_t i = size - 1; i > 0; --i) {
                std::swap(first[i], first[random.below(i + 1)]);
            }
            split = begin + size / 2;
        }
        stack.emplace_back(split, end);
        stack.emplace_back(begin, split);
    }
    std::sort(done.begin(), done.end());
    for (const auto& leaf : done) {
        leaves.push_back(leaf.first);
    }
    leaves.push_back(n);
}

// All pairs inside every leaf of one tree go into the lists.  A point is in
// one leaf of a tree, so leaves never share a list.
void join_leaves(const float* points, Py_ssize_t d, const std::vector<int32_t>& order,
                 const std::vector<int64_t>& leaves, Lists& lists, int threads) {
    const auto count = static_cast<int64_t>(leaves.size()) - 1;
    run_threads(threads, [&](int t) {
        int64_t lo = 0, hi = 0;
        piece_of(count, threads, t, lo, hi);
        std::vector<float> block;
        for (int64_t leaf = lo; leaf < hi; ++leaf) {
            const int64_t begin = leaves[static_cast<std::size_t>(leaf)];
            const int64_t size = leaves[static_cast<std::size_t>(leaf) + 1] - begin;
            const int32_t* member = order.data() + begin;
            block.resize(static_cast<std::size_t>(size * d));
            for (int64_t i = 0; i < size; ++i) {
                std::memcpy(block.data() + i * d, points + static_cast<int64_t>(member[i]) * d,
                            sizeof(float) * static_cast<std::size_t>(d));
            }
            for (int64_t i = 0; i < size; ++i) {
                for (int64_t j = i + 1; j < size; ++j) {
                    const float s = squared_distance(block.data() + i * d, block.data() + j * d, d);
                    lists.insert(member[i], member[j], s);
                    lists.insert(member[j], member[i], s);
                }
            }
        }
    });
}

// ------------------------------------------------------------ descent

// Rounds of local joins until fewer than `stop` entries change.  A round
// looks at every point's neighbourhood (its list and, up to reverse_cap, the
// points whose lists hold it) and offers every pair in it, one of them new
// since the last round, to both lists.  Offers are made in batches of points
// and then applied by the thread that owns the receiving list; as a list
// keeps the best by a total order, the result does not depend on the order
// in which the offers arrive, nor on the thread count.
void descend(const float* points, Py_ssize_t d, Lists& lists, int reverse_cap, int max_rounds,
             double stop, int threads) {
    const int64_t n = lists.n;
    const int k = lists.k;
    const auto nk = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
    std::vector<int32_t> ids(nk);
    std::vector<uint8_t> fresh(nk);
    std::vector<int32_t> reverse(static_cast<std::size_t>(n) * static_cast<std::size_t>(reverse_cap));
    std::vector<uint8_t> reverse_fresh(reverse.size());
    std::vector<int32_t> reverse_count(static_cast<std::size_t>(n));
    std::vector<int64_t> bounds(static_cast<std::size_t>(threads) + 1);
    for (int t = 0; t <= threads; ++t) {
        int64_t lo = 0, hi = 0;
        piece_of(n, threads, t == threads ? threads - 1 : t, lo, hi);
        bounds[static_cast<std::size_t>(t)] = t == threads ? hi : lo;
    }
    auto owner = [&](int32_t a) {
        return static_cast<int>(std::upper_bound(bounds.begin() + 1, bounds.end() - 1, a) -
                                (bounds.begin() + 1));
    };
    struct Offer {
        int32_t to;
        int32_t id;
        float dist;
    };
    // offers[from * threads + to]
    std::vector<std::vector<Offer>> offers(static_cast<std::size_t>(threads) * threads);
    std::vector<int64_t> changed(static_cast<std::size_t>(threads));
    const int64_t batch = 1 << 12;
    for (int round = 0; round < max_rounds; ++round) {
        std::memcpy(ids.data(), lists.ids.data(), nk * sizeof(int32_t));
        std::memcpy(fresh.data(), lists.fresh.data(), nk);
        std::fill(lists.fresh.begin(), lists.fresh.end(), 0);
        std::fill(reverse_count.begin(), reverse_count.end(), 0);
        for (int64_t p = 0; p < n; ++p) {
            for (int j = 0; j < k; ++j) {
                const int32_t q = ids[static_cast<std::size_t>(p * k + j)];
                if (q < 0) {
                    continue;
                }
                int32_t& c = reverse_count[static_cast<std::size_t>(q)];
                if (c < reverse_cap) {
                    const std::size_t at = static_cast<std::size_t>(q) * reverse_cap + c;
                    reverse[at] = static_cast<int32_t>(p);
                    reverse_fresh[at] = fresh[static_cast<std::size_t>(p * k + j)];
                    ++c;
                }
            }
        }
        std::fill(changed.begin(), changed.end(), 0);
        for (int64_t start = 0; start < n; start += batch) {
            const int64_t stop_at = std::min(n, start + batch);
            run_threads(threads, [&](int t) {
                int64_t lo = 0, hi = 0;
                piece_of(stop_at - start, threads, t, lo, hi);
                std::vector<int32_t> news, olds;
                for (int64_t q = start + lo; q < start + hi; ++q) {
                    news.clear();
                    olds.clear();
                    const std::size_t row = static_cast<std::size_t>(q) * k;
                    for (int j = 0; j < k; ++j) {
                        if (ids[row + j] >= 0) {
                            (fresh[row + j] ? news : olds).push_back(ids[row + j]);
                        }
                    }
                    const std::size_t back = static_cast<std::size_t>(q) * reverse_cap;
                    for (int j = 0; j < reverse_count[static_cast<std::size_t>(q)]; ++j) {
                        (reverse_fresh[back + j] ? news : olds).push_back(reverse[back + j]);
                    }
                    auto offer = [&](int32_t a, int32_t b) {
                        if (a == b) {
                            return;
                        }
                        const float s = squared_distance(points + static_cast<int64_t>(a) * d,
                                                         points + static_cast<int64_t>(b) * d, d);
                        if (s <= lists.dist[static_cast<std::size_t>(a) * k + k - 1]) {
                            offers[static_cast<std::size_t>(t) * threads + owner(a)].push_back({a, b, s});
                        }
                        if (s <= lists.dist[static_cast<std::size_t>(b) * k + k - 1]) {
                            offers[static_cast<std::size_t>(t) * threads + owner(b)].push_back({b, a, s});
                        }
                    };
                    for (std::size_t i = 0; i < news.size(); ++i) {
                        for (std::size_t j = i + 1; j < news.size(); ++j) {
                            offer(news[i], news[j]);
                        }
                        for (const int32_t b : olds) {
                            offer(news[i], b);
                        }
                    }
                }
            });
            run_threads(threads, [&](int t) {
                int64_t mine = 0;
                for (int from = 0; from < threads; ++from) {
                    auto& box = offers[static_cast<std::size_t>(from) * threads + t];
                    for (const Offer& o : box) {
                        mine += lists.insert(o.to, o.id, o.dist);
                    }
                    box.clear();
                }
                changed[static_cast<std::size_t>(t)] += mine;
            });
        }
        int64_t total = 0;
        for (const int64_t c : changed) {
            total += c;
        }
        if (static_cast<double>(total) < stop) {
            break;
        }
    }
}

const char* const graph_names[] = {"points", "k", "n_jobs", "seed"};
const Signature graph_signature{"knn_graph", graph_names, 2};

}  // namespace

PyObject* knn_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[4];
    float* points = nullptr;
    Py_ssize_t n = 0;
    Py_ssize_t d = 0;
    int64_t k = 0;
    int threads = 1;
    int64_t seed = 0;
    if (!parse(graph_signature, args, nargs, kwnames, arg) ||
        !float32_table_arg(arg[0], "points", false, points, n, d) || !count_arg(arg[1], "k", 1 << 10, k) ||
        !jobs_arg(arg[2], threads) ||
        (arg[3] && !count_arg(arg[3], "seed", INT64_MAX, seed))) {
        return nullptr;
    }
    if (n >= (int64_t{1} << 31)) {
        PyErr_Format(PyExc_ValueError, "points has %zd rows, more than int32 ids can name", n);
        return nullptr;
    }
    if (k == 0) {
        PyErr_SetString(PyExc_ValueError, "k must be at least 1, got 0");
        return nullptr;
    }
    // The results are made once the descent has let go of its buffers:
    // at 10**7 points that is the difference between 5 GB and 6.
    std::optional<Lists> held;
    std::vector<int32_t> old_id;
    int width = 0;
    bool ok = without_gil([&](Failure&) {
        // The lists keep more than k: the extra entries carry the
        // candidates the last of the k are found through.  On 10**6
        // 16-dimensional blobs these settings find 95-96% of the 10 nearest.
        width = static_cast<int>(std::max<int64_t>(k + 10, 20));
        const int reverse_cap = width * 4 / 5;
        const int leaf_size = std::max(96, 4 * width);
        const int trees = 10;
        Lists& lists = held.emplace(n, width);
        std::vector<std::vector<int32_t>> orders(trees);
        std::vector<std::vector<int64_t>> leaves(trees);
        const int tree_threads = std::min(threads, trees);
        run_threads(tree_threads, [&](int t) {
            for (int tree = t; tree < trees; tree += tree_threads) {
                build_tree(points, n, d, leaf_size,
                           static_cast<uint64_t>(seed) * 0x100000001B3ull + tree,
                           orders[tree], leaves[tree]);
            }
        });
        // The work runs on a copy of the points in the leaf order of the
        // first tree: near points then sit near in memory, and the joins
        // find most of what they read in cache.
        old_id = std::move(orders[0]);
        std::vector<int32_t> new_id(static_cast<std::size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            new_id[static_cast<std::size_t>(old_id[static_cast<std::size_t>(i)])] =
                static_cast<int32_t>(i);
        }
        std::vector<float> local(static_cast<std::size_t>(n * d));
        run_threads(threads, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, threads, t, lo, hi);
            for (int64_t i = lo; i < hi; ++i) {
                std::memcpy(local.data() + i * d,
                            points + static_cast<int64_t>(old_id[static_cast<std::size_t>(i)]) * d,
                            sizeof(float) * static_cast<std::size_t>(d));
            }
        });
        orders[0].resize(static_cast<std::size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            orders[0][static_cast<std::size_t>(i)] = static_cast<int32_t>(i);
        }
        for (int tree = 1; tree < trees; ++tree) {
            for (int32_t& v : orders[tree]) {
                v = new_id[static_cast<std::size_t>(v)];
            }
        }
        for (int tree = 0; tree < trees; ++tree) {
            join_leaves(local.data(), d, orders[tree], leaves[tree], lists, threads);
            std::vector<int32_t>().swap(orders[tree]);
            std::vector<int64_t>().swap(leaves[tree]);
        }
        descend(local.data(), d, lists, reverse_cap, 12, 0.001 * static_cast<double>(n) * width, threads);
    });
    if (!ok) {
        return nullptr;
    }
    Ref indices = new_matrix(n, static_cast<Py_ssize_t>(k), NPY_INT32);
    Ref distances = new_matrix(n, static_cast<Py_ssize_t>(k), NPY_FLOAT32);
    if (!indices || !distances) {
        return nullptr;
    }
    int32_t* ind_out = data_of<int32_t>(indices);
    float* dist_out = data_of<float>(distances);
    ok = without_gil([&](Failure&) {
        const Lists& lists = *held;
        // Rows back in the caller's ids, ties in distance by the lower id.
        run_threads(threads, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, threads, t, lo, hi);
            std::vector<std::pair<float, int32_t>> row(static_cast<std::size_t>(width));
            for (int64_t p = lo; p < hi; ++p) {
                for (int j = 0; j < width; ++j) {
                    const std::size_t from = static_cast<std::size_t>(p * width + j);
                    const int32_t v = lists.ids[from];
                    row[static_cast<std::size_t>(j)] = {
                        v >= 0 ? lists.dist[from] : infinity,
                        v >= 0 ? old_id[static_cast<std::size_t>(v)] : INT32_MAX};
                }
                std::sort(row.begin(), row.end());
                const int64_t to = old_id[static_cast<std::size_t>(p)];
                for (int64_t j = 0; j < k; ++j) {
                    const bool have = j < width && row[static_cast<std::size_t>(j)].second != INT32_MAX;
                    ind_out[to * k + j] = have ? row[static_cast<std::size_t>(j)].second : -1;
                    dist_out[to * k + j] = have ? std::sqrt(row[static_cast<std::size_t>(j)].first) : infinity;
                }
            }
        });
    });
    if (!ok) {
        return nullptr;
    }
    return PyTuple_Pack(2, indices.get(), distances.get());
}

}  // namespace korlith::kernels
