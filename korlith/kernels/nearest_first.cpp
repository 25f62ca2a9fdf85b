// nearest_first: every node of a CSR graph in order of its distance from a
// set of source nodes along the graph, by one multi-source Dijkstra search.
//
// In Python terms:
//
//     def nearest_first(indptr, indices, weights, sources):
//         hops = [inf] * n
//         for s in sources:
//             hops[s] = 0.0
//         heap = [(0.0, s) for s in set(sources)]; settled = [False] * n
//         while heap:
//             d, v = heappop(heap)
//             if settled[v]:
//                 continue
//             settled[v] = True
//             for j in range(indptr[v], indptr[v + 1]):
//                 u = indices[j]
//                 if not settled[u] and d + weights[j] < hops[u]:
//                     hops[u] = d + weights[j]; heappush(heap, (hops[u], u))
//         visit = sorted(range(n), key=lambda v: (hops[v], v))
//         return visit, hops
//
// The rows are followed as given (an entry of row v is an edge v -> u), and
// a stored zero is an edge of length 0.  Lengths add up in float64, as
// SciPy's dijkstra adds them, so the distances are SciPy's.
//
// Why a kernel of its own: SciPy's dijkstra copies the weights to float64
// and the caller then sorts the distances again, which at 10**7 nodes costs
// a gigabyte and most of the time.  Here the heap holds each node at most
// once (a shorter path moves it up in place), so the search needs at most
// 20 bytes per node besides the two results, and the order comes out of the search:
// nodes leave the heap by (distance, id), and only runs of equal distances
// reached through zero-length edges are sorted by id afterwards.
//
// On a graph big enough to be worth two threads the distances come from
// rounds of relaxation in buckets of distance instead, and the order from a
// sort by buckets, on n_jobs threads or on one: the same distances, since
// both are the least float64 sum over all paths, and so the same order.  At
// 10**6 nodes of a neighbour graph that search took a sixth of the heap's
// time even on one thread; the heap keeps the small graphs, where the
// rounds' fixed costs would tell.
//
// A node is settled once and never relaxed again, so the search ends after
// one pass over the rows whatever the weights hold by then; every id and row
// bound read from the caller's arrays is checked where it is used, since
// another thread may change them while the lock is released.
#include "arguments.hpp"
#include "csr_checks.hpp"
#include "kernels.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace korlith::kernels {

namespace {

constexpr int32_t absent = -1;
constexpr int32_t done = -2;

// A binary heap of nodes ordered by (hops, id), which knows each node's
// slot, so that a shorter path moves a node up instead of adding it twice.
// Each entry carries its distance: comparisons then read the heap alone, not
// the distances of nodes scattered over the whole graph.
class NodeHeap {
public:
    explicit NodeHeap(int64_t n) : slot_(static_cast<std::size_t>(n), absent) {}

    bool empty() const noexcept { return heap_.empty(); }
    bool settled(int64_t v) const noexcept { return slot_[static_cast<std::size_t>(v)] == done; }

    // v is now `hops` away (nearer than before, or met for the first time).
    void lowered(int64_t v, double hops) {
        int32_t at = slot_[static_cast<std::size_t>(v)];
        if (at == absent) {
            at = static_cast<int32_t>(heap_.size());
            heap_.push_back({hops, static_cast<int32_t>(v)});
        }
        up(static_cast<std::size_t>(at), {hops, static_cast<int32_t>(v)});
    }

    int64_t pop() noexcept {
        const Entry top = heap_.front();
        const Entry last = heap_.back();
        heap_.pop_back();
        slot_[static_cast<std::size_t>(top.node)] = done;
        if (!heap_.empty()) {
            down(0, last);
        }
        return top.node;
    }

private:
    struct Entry {
        double hops;
        int32_t node;
    };

    static bool before(const Entry& a, const Entry& b) noexcept {
        return a.hops < b.hops || (a.hops == b.hops && a.node < b.node);
    }

    void place(std::size_t i, const Entry& e) noexcept {
        heap_[i] = e;
        slot_[static_cast<std::size_t>(e.node)] = static_cast<int32_t>(i);
    }

    void up(std::size_t i, const Entry& e) noexcept {
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!before(e, heap_[parent])) {
                break;
            }
            place(i, heap_[parent]);
            i = parent;
        }
        place(i, e);
    }

    void down(std::size_t i, const Entry& e) noexcept {
        const std::size_t size = heap_.size();
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= size) {
                break;
            }
            if (child + 1 < size && before(heap_[child + 1], heap_[child])) {
                ++child;
            }
            if (!before(heap_[child], e)) {
                break;
            }
            place(i, heap_[child]);
            i = child;
        }
        place(i, e);
    }

    std::vector<int32_t> slot_;
    std::vector<Entry> heap_;
};

// The i-th source, read once from the caller's memory and checked as the
// index it is about to be.
template <class S>
bool source_at(const S* sources, int64_t i, int64_t n, int64_t& s, Failure& failure) {
    s = static_cast<int64_t>(sources[i]);
    if (static_cast<uint64_t>(s) >= static_cast<uint64_t>(n)) {
        failure.set(PyExc_ValueError, "sources holds the node index %lld, outside 0..%lld",
                    static_cast<long long>(s), static_cast<long long>(n - 1));
        return false;
    }
    return true;
}

template <class IP, class IX, class W, class S>
void search(const IP* indptr, const IX* indices, int64_t length, const W* weights,
            const S* sources, int64_t source_count, int64_t n, double* hops, int64_t* visit,
            Failure& failure) {
    std::fill(hops, hops + n, std::numeric_limits<double>::infinity());
    NodeHeap heap(n);
    for (int64_t i = 0; i < source_count; ++i) {
        int64_t s = 0;
        if (!source_at(sources, i, n, s, failure)) {
            return;
        }
        hops[s] = 0.0;
        heap.lowered(s, 0.0);
    }
    int64_t count = 0;
    while (!heap.empty()) {
        const int64_t v = heap.pop();
        visit[count++] = v;
        const double here = hops[v];
        const auto start = static_cast<int64_t>(indptr[v]);
        const auto end = static_cast<int64_t>(indptr[v + 1]);
        if (start < 0 || start > end || end > length) {
            failure.set(PyExc_ValueError, "indptr changed during the call: row %lld spans "
                        "%lld..%lld of %lld entries", static_cast<long long>(v),
                        static_cast<long long>(start), static_cast<long long>(end),
                        static_cast<long long>(length));
            return;
        }
        for (int64_t j = start; j < end; ++j) {
            const auto u = static_cast<int64_t>(indices[j]);
            if (static_cast<uint64_t>(u) >= static_cast<uint64_t>(n)) {
                failure.set(PyExc_ValueError, "indices changed during the call: it holds the "
                            "node index %lld at position %lld", static_cast<long long>(u),
                            static_cast<long long>(j));
                return;
            }
            const double through = here + static_cast<double>(weights[j]);
            if (through < hops[u] && !heap.settled(u)) {
                hops[u] = through;
                heap.lowered(u, through);
            }
        }
    }
    // A zero-length edge can settle a node after another of the same
    // distance but a higher id: put each run of equal distances in id order.
    for (int64_t i = 0; i < count;) {
        int64_t j = i + 1;
        while (j < count && hops[visit[j]] == hops[visit[i]]) {
            ++j;
        }
        if (j - i > 1) {
            std::sort(visit + i, visit + j);
        }
        i = j;
    }
    // The nodes no source reaches, at infinity, come last in id order.
    for (int64_t v = 0; v < n && count < n; ++v) {
        if (!heap.settled(v)) {
            visit[count++] = v;
        }
    }
}

// hops from the bits of the distances, and visit the nodes by (distance,
// id), the unreached (at infinity) last, on `pieces` threads.  A sample of
// the keys cuts their range into one bucket a thread; each piece of the
// nodes deals its own into the buckets, and each bucket is sorted where it
// lies, straight into its part of visit.  The pieces deal in id order, so
// a bucket comes to its sort in id order, and only the distances need
// sorting, stably.
void order_by_distance(const uint64_t* best, int64_t n, int pieces, double* hops,
                       int64_t* visit) {
    struct Key {
        uint64_t bits;
        int32_t node;
        bool operator<(const Key& other) const noexcept {
            return bits < other.bits || (bits == other.bits && node < other.node);
        }
    };
    const auto buckets = static_cast<std::size_t>(pieces);
    // A few hundred keys a bucket: each then holds its share give or take a
    // tenth, so no thread waits long for the slowest.
    const int64_t sample_size = std::min<int64_t>(n, 256 * pieces);
    std::vector<Key> sample(static_cast<std::size_t>(sample_size));
    for (int64_t i = 0; i < sample_size; ++i) {
        const auto v = static_cast<int64_t>(static_cast<__int128>(n) * i / sample_size);
        sample[static_cast<std::size_t>(i)] = {best[v], static_cast<int32_t>(v)};
    }
    std::sort(sample.begin(), sample.end());
    // The cuts as (bits, node) in one 128-bit number, padded with cuts no
    // key reaches to one less than a power of two: a key's bucket, the
    // number of cuts at or below it, then comes from a search without a
    // branch to guess wrong.
    using Wide = unsigned __int128;
    const auto wide = [](uint64_t bits, int32_t node) {
        return static_cast<Wide>(bits) << 32 | static_cast<uint32_t>(node);
    };
    std::size_t padded = 1;
    while (padded < buckets) {
        padded *= 2;
    }
    std::vector<Wide> cuts(padded - 1, ~Wide{0});
    for (std::size_t b = 1; b < buckets; ++b) {
        const Key& cut = sample[static_cast<std::size_t>(sample_size) * b / buckets];
        cuts[b - 1] = wide(cut.bits, cut.node);
    }
    const auto bucket_of = [&](uint64_t bits, int32_t node) {
        const Wide key = wide(bits, node);
        std::size_t b = 0;
        for (std::size_t step = padded / 2; step > 0; step /= 2) {
            b += cuts[b + step - 1] <= key ? step : 0;
        }
        return static_cast<uint8_t>(b);
    };
    static_assert(max_threads <= 256, "a bucket's number is kept in a byte");
    std::unique_ptr<uint8_t[]> home(new uint8_t[static_cast<std::size_t>(n)]);
    // counts[t * buckets + b]: piece t's nodes in bucket b, then where
    // piece t puts its first one there.
    std::vector<int64_t> counts(buckets * buckets, 0);
    run_threads(pieces, [&](int t) {
        int64_t lo = 0, hi = 0;
        piece_of(n, pieces, t, lo, hi);
        int64_t* mine = counts.data() + static_cast<std::size_t>(t) * buckets;
        for (int64_t v = lo; v < hi; ++v) {
            hops[v] = std::bit_cast<double>(best[v]);
            const uint8_t b = bucket_of(best[v], static_cast<int32_t>(v));
            home[static_cast<std::size_t>(v)] = b;
            ++mine[b];
        }
    });
    std::vector<int64_t> starts(buckets + 1, 0);
    int64_t at = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        starts[b] = at;
        for (std::size_t t = 0; t < buckets; ++t) {
            const int64_t count = counts[t * buckets + b];
            counts[t * buckets + b] = at;
            at += count;
        }
    }
    starts[buckets] = at;
    // Left unset here: the threads fill (and fault in) their own parts.
    std::unique_ptr<Key[]> keys(new Key[static_cast<std::size_t>(n)]);
    run_threads(pieces, [&](int t) {
        int64_t lo = 0, hi = 0;
        piece_of(n, pieces, t, lo, hi);
        int64_t* next = counts.data() + static_cast<std::size_t>(t) * buckets;
        for (int64_t v = lo; v < hi; ++v) {
            keys[static_cast<std::size_t>(next[home[static_cast<std::size_t>(v)]]++)] = {
                best[v], static_cast<int32_t>(v)};
        }
    });
    std::unique_ptr<Key[]> spare(new Key[static_cast<std::size_t>(n)]);
    run_threads(pieces, [&](int b) {
        const int64_t begin = starts[static_cast<std::size_t>(b)];
        const int64_t size = starts[static_cast<std::size_t>(b) + 1] - begin;
        Key* from = keys.get() + begin;
        Key* to = spare.get() + begin;
        // Least significant byte first, each pass stable; a byte that all
        // the keys share (the low ones of sums of float32 lengths, the high
        // ones of distances of one size) costs its count and nothing more.
        std::vector<int64_t> count(8 * 256, 0);
        for (int64_t i = 0; i < size; ++i) {
            const uint64_t bits = from[i].bits;
            for (int d = 0; d < 8; ++d) {
                ++count[static_cast<std::size_t>(d * 256 + ((bits >> (8 * d)) & 0xff))];
            }
        }
        for (int d = 0; d < 8 && size > 0; ++d) {
            int64_t* slot = count.data() + d * 256;
            if (slot[(from[0].bits >> (8 * d)) & 0xff] == size) {
                continue;
            }
            int64_t at = 0;
            for (int c = 0; c < 256; ++c) {
                const int64_t here = slot[c];
                slot[c] = at;
                at += here;
            }
            for (int64_t i = 0; i < size; ++i) {
                to[slot[(from[i].bits >> (8 * d)) & 0xff]++] = from[i];
            }
            std::swap(from, to);
        }
        for (int64_t i = 0; i < size; ++i) {
            visit[begin + i] = from[i].node;
        }
    });
}

// The same distances on several threads, by rounds of relaxation in
// buckets of distance (delta-stepping): each round relaxes the rows of the
// waiting nodes within `delta` of the nearest waiting one, lowering a
// neighbour's distance by an atomic minimum, and a lowered node waits again.
// The order of the lowerings does not matter: every distance ends as the
// least float64 sum, from a source along the path's edges in order, over
// all paths, which is what the search above settles too.  Non-negative
// doubles order as their bits do, so the minimum works on the bits, and
// their free sign bit marks the waiting nodes: one compare-and-swap both
// lowers a node and tells whether it was waiting already.
template <class IP, class IX, class W, class S>
void parallel_search(const IP* indptr, const IX* indices, int64_t length, const W* weights,
                     double delta, const S* sources, int64_t source_count, int64_t n,
                     int threads, int64_t edges_per_thread, double* hops, int64_t* visit,
                     Failure& failure) {
    constexpr uint64_t far = 0x7ff0000000000000u;  // the bits of +inf
    constexpr uint64_t waits = uint64_t{1} << 63;
    // The per-node table is filled on the threads: at 10**6 nodes and more,
    // faulting in its fresh pages on one thread costs more than the rounds
    // of relaxation themselves.
    const int node_pieces = threads_for(n, edges_per_thread, threads);
    std::unique_ptr<uint64_t[]> best(new uint64_t[static_cast<std::size_t>(n)]);
    run_threads(node_pieces, [&](int t) {
        int64_t lo = 0, hi = 0;
        piece_of(n, node_pieces, t, lo, hi);
        std::fill(best.get() + lo, best.get() + hi, far);
    });
    std::vector<int32_t> queue;
    for (int64_t i = 0; i < source_count; ++i) {
        int64_t s = 0;
        if (!source_at(sources, i, n, s, failure)) {
            return;
        }
        if (best[static_cast<std::size_t>(s)] != waits) {
            best[static_cast<std::size_t>(s)] = waits;  // at 0, waiting
            queue.push_back(static_cast<int32_t>(s));
        }
    }
    const double per_row = n > 0 ? static_cast<double>(indptr[n]) / static_cast<double>(n) : 0;
    // A round takes the waiting nodes from the queue, or, once the queue
    // holds a good share of the graph, from a pass over every node: that
    // pass costs little more than the random reads of the queue, and hands
    // the rows over in id order, so that their relaxation streams through
    // the graph instead of jumping about it.
    const auto dense = static_cast<std::size_t>(n / 32);
    // Each piece of the waiting nodes is split into lists of its own; the
    // order within a round changes no distance, only which lowering comes
    // first.  The lists are made room for up front, a piece's share of the
    // graph each: growing them from nothing copied them over and over in
    // the round that first reaches most of the graph.  Room no round uses
    // is never touched, so it costs no memory.
    const auto share = static_cast<std::size_t>(n / threads + 1);
    const auto lists = [&] {
        std::vector<std::vector<int32_t>> made(static_cast<std::size_t>(threads));
        for (auto& list : made) {
            list.reserve(share);
        }
        return made;
    };
    std::vector<int32_t> now;
    now.reserve(static_cast<std::size_t>(n));
    queue.reserve(static_cast<std::size_t>(n));
    std::vector<std::vector<int32_t>> lowered = lists();
    std::vector<std::vector<int32_t>> piece_now = lists();
    std::vector<std::vector<int32_t>> piece_later = lists();
    // The least distance each piece leaves waiting (or lowers a node to):
    // the next round's nearest, without a pass of its own.
    std::vector<uint64_t> piece_least(static_cast<std::size_t>(threads));
    std::atomic<bool> bad{false};
    uint64_t nearest = 0;
    while (!queue.empty()) {
        const double limit = std::bit_cast<double>(nearest) + delta;
        const bool scan = queue.size() >= dense;
        const int64_t span = scan ? n : static_cast<int64_t>(queue.size());
        // A list is read at random, so it takes as many threads as its rows.
        const int select_pieces =
            scan ? node_pieces
                 : threads_for(static_cast<int64_t>(static_cast<double>(span) * per_row),
                               edges_per_thread, threads);
        run_threads(select_pieces, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(span, select_pieces, t, lo, hi);
            auto& mine_now = piece_now[static_cast<std::size_t>(t)];
            auto& mine_later = piece_later[static_cast<std::size_t>(t)];
            mine_now.clear();
            mine_later.clear();
            uint64_t least = far;
            const auto take = [&](int32_t v) {
                uint64_t& slot = best[static_cast<std::size_t>(v)];
                const uint64_t bits = slot & ~waits;
                if (std::bit_cast<double>(bits) <= limit) {
                    slot = bits;
                    mine_now.push_back(v);
                } else {
                    least = std::min(least, bits);
                    mine_later.push_back(v);
                }
            };
            if (scan) {
                for (int64_t v = lo; v < hi; ++v) {
                    if (best[static_cast<std::size_t>(v)] & waits) {
                        take(static_cast<int32_t>(v));
                    }
                }
            } else {
                for (int64_t a = lo; a < hi; ++a) {
                    if (a + 16 < hi) {
                        __builtin_prefetch(best.get() + queue[static_cast<std::size_t>(a + 16)]);
                    }
                    take(queue[static_cast<std::size_t>(a)]);
                }
            }
            piece_least[static_cast<std::size_t>(t)] = least;
        });
        nearest = *std::min_element(piece_least.begin(), piece_least.begin() + select_pieces);
        now.clear();
        queue.clear();
        for (int t = 0; t < select_pieces; ++t) {
            now.insert(now.end(), piece_now[static_cast<std::size_t>(t)].begin(),
                       piece_now[static_cast<std::size_t>(t)].end());
            queue.insert(queue.end(), piece_later[static_cast<std::size_t>(t)].begin(),
                         piece_later[static_cast<std::size_t>(t)].end());
        }
        const auto edges = static_cast<int64_t>(static_cast<double>(now.size()) * per_row);
        const int pieces = threads_for(edges, edges_per_thread, threads);
        run_threads(pieces, [&](int t) {
            // Local copies, which the compiler keeps in registers: through
            // the captured references it read them again at every entry.
            const IP* const bounds = indptr;
            const IX* const ends = indices;
            const W* const lengths = weights;
            const int64_t entries = length;
            const int64_t size = n;
            uint64_t* const table = best.get();
            const int32_t* const nodes = now.data();
            int64_t lo = 0, hi = 0;
            piece_of(static_cast<int64_t>(now.size()), pieces, t, lo, hi);
            auto& mine = lowered[static_cast<std::size_t>(t)];
            uint64_t least = far;
            for (int64_t a = lo; a < hi; ++a) {
                // The rows come in no order the caches can guess, and the
                // distances of their ends are read at random: ask for a
                // row's bounds, its entries and the distances of its ends
                // a few rows before they are read.
                if (a + 8 < hi) {
                    __builtin_prefetch(bounds + nodes[a + 8]);
                }
                if (a + 4 < hi) {
                    const int32_t ahead = nodes[a + 4];
                    const auto from = static_cast<int64_t>(bounds[ahead]);
                    const auto to = static_cast<int64_t>(bounds[ahead + 1]);
                    if (0 <= from && from < to && to <= entries) {
                        __builtin_prefetch(ends + from);
                        __builtin_prefetch(lengths + from);
                        __builtin_prefetch(ends + to - 1);
                        __builtin_prefetch(lengths + to - 1);
                    }
                }
                if (a + 2 < hi) {
                    const int32_t ahead = nodes[a + 2];
                    const auto from = static_cast<int64_t>(bounds[ahead]);
                    const auto to = static_cast<int64_t>(bounds[ahead + 1]);
                    if (0 <= from && from <= to && to <= entries) {
                        for (int64_t e = from; e < to; ++e) {
                            const auto u = static_cast<uint64_t>(ends[e]);
                            if (u < static_cast<uint64_t>(size)) {
                                __builtin_prefetch(table + u);
                            }
                        }
                    }
                }
                const int32_t v = nodes[a];
                const double here = std::bit_cast<double>(
                    std::atomic_ref<uint64_t>(table[v])
                        .load(std::memory_order_relaxed) & ~waits);
                const auto start = static_cast<int64_t>(bounds[v]);
                const auto end = static_cast<int64_t>(bounds[v + 1]);
                if (start < 0 || start > end || end > entries) {
                    bad.store(true, std::memory_order_relaxed);
                    return;
                }
                for (int64_t j = start; j < end; ++j) {
                    const auto u = static_cast<int64_t>(ends[j]);
                    if (static_cast<uint64_t>(u) >= static_cast<uint64_t>(size)) {
                        bad.store(true, std::memory_order_relaxed);
                        return;
                    }
                    const auto through =
                        std::bit_cast<uint64_t>(here + static_cast<double>(lengths[j]));
                    std::atomic_ref<uint64_t> slot(table[u]);
                    uint64_t old = slot.load(std::memory_order_relaxed);
                    while (through < (old & ~waits)) {
                        if (slot.compare_exchange_weak(old, through | waits,
                                                       std::memory_order_relaxed)) {
                            least = std::min(least, through);
                            if (!(old & waits)) {
                                mine.push_back(static_cast<int32_t>(u));
                            }
                            break;
                        }
                    }
                }
            }
            piece_least[static_cast<std::size_t>(t)] = least;
        });
        if (bad.load()) {
            failure.set(PyExc_ValueError, "indptr or indices changed during the call: they hold "
                        "a row or a node index outside the graph of %lld nodes",
                        static_cast<long long>(n));
            return;
        }
        nearest = std::min(
            nearest, *std::min_element(piece_least.begin(), piece_least.begin() + pieces));
        for (auto& mine : lowered) {
            queue.insert(queue.end(), mine.begin(), mine.end());
            mine.clear();
        }
    }
    order_by_distance(best.get(), n, node_pieces, hops, visit);
}

template <class W>
bool check_lengths(const W* weights, int64_t used, Failure& failure, int64_t offset) {
    for (int64_t j = 0; j < used; ++j) {
        if (!(weights[j] >= 0)) {
            failure.set(PyExc_ValueError,
                        "weights must hold non-negative lengths, got %g at position %lld",
                        static_cast<double>(weights[j]), static_cast<long long>(offset + j));
            return false;
        }
    }
    return true;
}

// The checks of the arguments one after the other, on one thread: each
// names the first fault it meets.
template <class IP, class IX, class W>
bool checked(const IP* indptr, int64_t n, const IX* indices, int64_t length, const W* weights,
             int64_t weight_count, Failure& failure) {
    if (!check_csr(indptr, n, indices, length, failure)) {
        return false;
    }
    const auto used = static_cast<int64_t>(indptr[n]);
    if (weight_count < used) {
        failure.set(PyExc_ValueError, "weights has %lld entries, indptr ends at %lld",
                    static_cast<long long>(weight_count), static_cast<long long>(used));
        return false;
    }
    return check_lengths(weights, used, failure, 0);
}

// `checked` in one pass on `threads` threads, which also finds the width of
// the distance buckets: the mean finite edge length, a few rounds of
// relaxation per bucket.  At 10**7 edges the three checks on one thread
// took longer than the whole search on eight.  Only on a fault are they run
// again as above, for the message.  The width is summed by pieces, so its
// last bits depend on the thread count; it only cuts the rounds, and the
// distances do not depend on it.
template <class IP, class IX, class W>
bool checked_bucket_width(const IP* indptr, int64_t n, const IX* indices, int64_t length,
                          const W* weights, int64_t weight_count, int threads,
                          Failure& failure, double& width) {
    const auto fault = [&] {
        if (checked(indptr, n, indices, length, weights, weight_count, failure)) {
            failure.set(PyExc_ValueError,
                        "indptr, indices or weights changed during the call");
        }
        return false;
    };
    const auto used = static_cast<int64_t>(indptr[n]);
    if (!indptr_ends_within(indptr, used, std::min(length, weight_count))) {
        return fault();
    }
    std::vector<uint8_t> good(static_cast<std::size_t>(threads), 0);
    std::vector<double> sums(static_cast<std::size_t>(threads), 0.0);
    std::vector<int64_t> counts(static_cast<std::size_t>(threads), 0);
    run_threads(threads, [&](int t) {
        int64_t lo = 0, hi = 0;
        piece_of(n, threads, t, lo, hi);
        bool fine = indptr_rises(indptr, lo, hi);
        piece_of(used, threads, t, lo, hi);
        // One unsigned compare per entry also catches every negative id.
        const auto limit = static_cast<uint64_t>(n);
        for (int64_t j = lo; j < hi; ++j) {
            fine &= static_cast<uint64_t>(static_cast<int64_t>(indices[j])) < limit;
        }
        double sum = 0;
        int64_t count = 0;
        for (int64_t j = lo; j < hi; ++j) {
            const W w = weights[j];
            fine &= w >= 0;
            if (static_cast<double>(w) < std::numeric_limits<double>::infinity()) {
                sum += static_cast<double>(w);
                ++count;
            }
        }
        good[static_cast<std::size_t>(t)] = fine;
        sums[static_cast<std::size_t>(t)] = sum;
        counts[static_cast<std::size_t>(t)] = count;
    });
    if (std::find(good.begin(), good.end(), 0) != good.end()) {
        return fault();
    }
    double sum = 0;
    int64_t count = 0;
    for (int t = 0; t < threads; ++t) {
        sum += sums[static_cast<std::size_t>(t)];
        count += counts[static_cast<std::size_t>(t)];
    }
    width = count > 0 ? sum / static_cast<double>(count) : 0.0;
    return true;
}

const char* const names[] = {"indptr", "indices", "weights", "sources", "n_jobs"};
const Signature signature{"nearest_first", names, 4};

}  // namespace

PyObject* nearest_first(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[5];
    Csr csr;
    const void* weights = nullptr;
    Py_ssize_t weight_count = 0;
    int weight_width = 4;
    Ids sources;
    if (!parse(signature, args, nargs, kwnames, arg) || !csr_args(arg[0], arg[1], csr) ||
        !reals_arg(arg[2], "weights", weights, weight_count, weight_width) ||
        !ids_arg(arg[3], "sources", sources)) {
        return nullptr;
    }
    int threads = 1;
    if (!jobs_arg(arg[4], threads)) {
        return nullptr;
    }
    const int64_t edges_per_thread = thresholds.now().edges_per_thread;
    const int64_t n = csr.n;
    Ref visit = new_array(n, NPY_INT64);
    Ref hops = new_array(n, NPY_FLOAT64);
    if (!visit || !hops) {
        return nullptr;
    }
    const bool ok = without_gil([&](Failure& failure) {
        with_csr(csr, [&](auto* indptr, auto* indices) {
            with_reals(weights, weight_width, [&](auto* w) {
                const int64_t length = csr.indices.size;
                const auto claimed = static_cast<int64_t>(indptr[n]);
                const bool buckets = threads_for(claimed, edges_per_thread, 2) > 1;
                const int pieces = threads_for(claimed, edges_per_thread, threads);
                double width = 0;
                if (buckets ? !checked_bucket_width(indptr, n, indices, length, w, weight_count,
                                                    pieces, failure, width)
                            : !checked(indptr, n, indices, length, w, weight_count, failure)) {
                    return;
                }
                with_ids(sources, [&](auto* s) {
                    if (buckets) {
                        parallel_search(indptr, indices, std::min<int64_t>(csr.indices.size,
                                                                           weight_count),
                                        w, width, s, sources.size, n, threads,
                                        edges_per_thread, data_of<double>(hops),
                                        data_of<int64_t>(visit), failure);
                    } else {
                        search(indptr, indices, std::min<int64_t>(csr.indices.size, weight_count),
                               w, s, sources.size, n,
                               data_of<double>(hops), data_of<int64_t>(visit), failure);
                    }
                });
            });
        });
    });
    if (!ok) {
        return nullptr;
    }
    return PyTuple_Pack(2, visit.get(), hops.get());
}

}  // namespace korlith::kernels
