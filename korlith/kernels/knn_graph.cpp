// knn_graph: approximate Euclidean neighbours of float32 points, found the
// way NN-descent finds them.
//
// It seeds every point's list of candidates from the leaves of a few
// random-projection trees (all pairs inside a leaf), then improves the lists
// by local joins over a sample of the neighbours of neighbours (forward and
// reverse edges) until a round changes almost nothing.  A join offers pairs to the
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
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

// An array of n T, left unfilled where a vector would zero it on one
// thread: each of these is written before it is read, and its pages are
// first touched by the threads that use them.  It starts on a cache line: a
// list of 16 entries then fills two lines and not parts of three, and a
// point of 16 dimensions one and not parts of two, so that each list or
// point read at random costs the fewest misses.  Large arrays also ask for
// huge pages: the joins read them at random, and with 4 kB pages nearly
// every such read also misses the TLB.
template <class T>
class Scratch {
public:
    explicit Scratch(std::size_t n) : bytes_(std::max<std::size_t>(n, 1) * sizeof(T)) {
        void* at = ::operator new(bytes_, std::align_val_t{alignment()});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (alignment() == huge) {
            // Only advice: where the system has no huge pages to give,
            // the array is as it would have been.
            madvise(at, bytes_ / huge * huge, MADV_HUGEPAGE);
        }
#endif
        data_ = static_cast<T*>(at);
    }
    ~Scratch() { ::operator delete(data_, std::align_val_t{alignment()}); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    T* get() const { return data_; }
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    static constexpr std::size_t line = 64;
    static constexpr std::size_t huge = std::size_t{2} << 20;
    std::size_t alignment() const { return bytes_ >= 4 * huge ? huge : line; }

    std::size_t bytes_;
    T* data_ = nullptr;
};

// The k best candidates of every point, ordered by (distance, id); an empty
// slot holds no id at infinity.  A list is one block, its ids and then its
// distances, `span` of each (k rounded up to eight, the slots past the k-th
// empty for good, so that whole vectors can be read): a list read at random
// costs the lines of its block, two at 16 entries, and not a line in each
// of three arrays.
//
// The marks sit in bits nothing else needs.  The sign of a distance (a
// squared distance is never negative) marks the entries no round has
// joined yet; the top bit of an id (an id is below 2**31 - 1) marks those
// of them that came in during the round under way, which tells how much it
// changed.  Every read of an id or a distance masks them off.
// The vectors a list is worked on in, as a member each: a type with
// attributes passed as a template argument would lose them.
template <int lanes>
struct Vectors;
template <>
struct Vectors<4> {
    typedef int32_t V __attribute__((vector_size(16), may_alias));
};
template <>
struct Vectors<8> {
    typedef int32_t V __attribute__((vector_size(32), may_alias));
};

struct Lists {
    static constexpr int32_t value_bits = INT32_MAX;
    static constexpr int32_t mark_bit = INT32_MIN;
    // The id bits of an empty slot: above every point, as the order of
    // ties wants.
    static constexpr int32_t none = INT32_MAX;
    static constexpr int32_t infinite = std::bit_cast<int32_t>(infinity);

    int64_t n = 0;
    int k = 0;
    int span = 0;
    // Row p's ids at p * 2 * span, its distances' bits after them.
    Scratch<int32_t> slots;
    // Each list's worst, beside the lists, so that a test against it need
    // not read the list: the descent's threads read it while its owner
    // lowers it.
    Scratch<float> worst;

    // Emptied on the threads that will join the lists: at 10**6 points
    // one thread took a tenth of a second over their 128 MB.
    Lists(int64_t points, int width, int threads)
        : n(points), k(width), span((width + 7) / 8 * 8),
          slots(static_cast<std::size_t>(points) * 2 * static_cast<std::size_t>(span)),
          worst(static_cast<std::size_t>(points)) {
        run_threads(threads, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(points, threads, t, lo, hi);
            for (int64_t p = lo; p < hi; ++p) {
                int32_t* row = ids_of(p);
                std::fill(row, row + span, none);
                std::fill(row + span, row + 2 * span, infinite);
                worst[static_cast<std::size_t>(p)] = infinity;
            }
        });
    }

    int32_t* ids_of(int64_t p) const {
        return slots.get() + static_cast<std::size_t>(p) * 2 * static_cast<std::size_t>(span);
    }
    // Entry j of p's list: its id (-1 if empty), distance and mark.
    int32_t id(int64_t p, int j) const {
        const int32_t v = ids_of(p)[j] & value_bits;
        return v == none ? -1 : v;
    }
    float distance(int64_t p, int j) const { return std::bit_cast<float>(ids_of(p)[span + j] & value_bits); }
    bool is_new(int64_t p, int j) const { return ids_of(p)[span + j] < 0; }
    float worst_of(int64_t p) const { return worst[static_cast<std::size_t>(p)]; }

    // Asks for p's list ahead of its use.
    void ask(int64_t p) const {
        const char* at = reinterpret_cast<const char*>(ids_of(p));
        for (std::size_t b = 0; b < 2 * sizeof(int32_t) * static_cast<std::size_t>(span); b += 64) {
            __builtin_prefetch(at + b);
        }
    }

    // Puts (d, id) into p's list if it is among the k best and not there
    // yet, new and, if `this_round`, one of the round's.  It works on
    // vectors of `lanes` ids or distances: eight where the caller is built
    // for AVX2, which the same bytes come out of.
    template <int lanes = 4>
    [[gnu::always_inline]] bool insert(int64_t p, int32_t id, float d, bool this_round) {
        static_assert(lanes == 4 || lanes == 8);
        using V = typename Vectors<lanes>::V;
        V lane{};
        for (int i = 0; i < lanes; ++i) {
            lane[i] = i;
        }
        // Read once: the stores below might be to them, for all the
        // compiler knows.
        const int width = span;
        const int last = k - 1;
        int32_t* row = ids_of(p);
        int32_t* far = row + width;
        // A NaN distance is no candidate at all.
        const float worst_here = worst[static_cast<std::size_t>(p)];
        if (!(d < worst_here || (d == worst_here && id < (row[last] & value_bits)))) {
            return false;
        }
        // The new worst, known before the stores below: one read of it
        // after them waits for them to land.
        const float next_worst = last > 0 ? std::bit_cast<float>(far[last - 1] & value_bits) : d;
        // Counted without branches: where a candidate lands is all but
        // random, and a scan that stops there mispredicts every time.  The
        // bits of distances that are neither negative nor NaN are in the
        // order of their values.
        const int32_t bits = std::bit_cast<int32_t>(d);
        V before{};
        for (int c = 0; c < width; c += lanes) {
            const V ids = *reinterpret_cast<const V*>(row + c) & value_bits;
            const V dists = *reinterpret_cast<const V*>(far + c) & value_bits;
            before += (dists < bits) | ((dists == bits) & (ids < id));
        }
        int at = 0;
        for (int i = 0; i < lanes; ++i) {
            at -= before[i];
        }
        // A point's distance to p comes out the same bytes every time it is
        // computed, so an id already in the list sits at `at`.
        if ((row[at] & value_bits) == id) {
            return false;
        }
        // Every slot from `at` to the k-th takes its left neighbour's
        // entry, whole vectors at a time and again without a branch.
        const int32_t put_id = this_round ? id | mark_bit : id;
        const int32_t put_dist = bits | mark_bit;
        V ids_before{}, dists_before{};
        for (int c = 0; c < width; c += lanes) {
            V* ids = reinterpret_cast<V*>(row + c);
            V* dists = reinterpret_cast<V*>(far + c);
            const V old_ids = *ids;
            const V old_dists = *dists;
            const V here = lane + c;
            const V keep = (here < at) | (here > last);
            const V put = here == at;
            const V moved = ~(keep | put);
            // Each vector's entries one lane on, the last of the vector
            // before coming in first.  Not in a lambda, which would not be
            // built for AVX2 where its caller is.
            V ids_on, dists_on;
            if constexpr (lanes == 4) {
                ids_on = __builtin_shufflevector(ids_before, old_ids, 3, 4, 5, 6);
                dists_on = __builtin_shufflevector(dists_before, old_dists, 3, 4, 5, 6);
            } else {
                ids_on = __builtin_shufflevector(ids_before, old_ids, 7, 8, 9, 10, 11, 12, 13, 14);
                dists_on = __builtin_shufflevector(dists_before, old_dists, 7, 8, 9, 10, 11, 12, 13, 14);
            }
            *ids = (old_ids & keep) | (put_id & put) | (ids_on & moved);
            *dists = (old_dists & keep) | (put_dist & put) | (dists_on & moved);
            ids_before = old_ids;
            dists_before = old_dists;
        }
        std::atomic_ref<float>(worst[static_cast<std::size_t>(p)])
            .store(at == last ? d : next_worst, std::memory_order_relaxed);
        return true;
    }

    // Entry j of p's list, if its id is `q`, else the one that is, turns
    // old unless it came in during the round under way.
    void turn_old(int64_t p, int j, int32_t q) {
        int32_t* row = ids_of(p);
        int i = j;
        if ((row[j] & value_bits) != q) {
            for (i = 0; i < k && (row[i] & value_bits) != q; ++i) {
            }
        }
        if (i < k && row[i] >= 0) {
            row[span + i] &= value_bits;
        }
    }

    // Counts the entries of lists [lo, hi) that came in during the round
    // under way and ends the round's marks.
    int64_t end_round(int64_t lo, int64_t hi) {
        int64_t c = 0;
        for (int64_t p = lo; p < hi; ++p) {
            int32_t* row = ids_of(p);
            for (int j = 0; j < k; ++j) {
                c += row[j] < 0;
                row[j] &= value_bits;
            }
        }
        return c;
    }
};

// ------------------------------------------------------------ trees

// Where a node splits, and on which side a point falls: the plane halfway
// between two of its members, square to the line through them.  A point is
// on the left when its sum below is under the plane's offset; every form
// of that sum adds the same terms in the same order (nothing may fuse a
// multiply with its add), so a tree does not depend on which form ran.
inline float split_plane(const float* a, const float* b, Py_ssize_t d, float* normal) {
    float offset = 0.0f;
    for (Py_ssize_t j = 0; j < d; ++j) {
        normal[j] = a[j] - b[j];
        offset += normal[j] * 0.5f * (a[j] + b[j]);
    }
    return offset;
}

inline bool on_left(const float* normal, float offset, const float* x, Py_ssize_t d) {
    float s = 0.0f;
    for (Py_ssize_t j = 0; j < d; ++j) {
        s += normal[j] * x[j];
    }
    return s < offset;
}

// The sides of points ids[0..count): left[i] is 1 where point ids[i] is on
// the left.  The points are all over memory: those of the members up to
// `known` are asked for a few ahead.  The sums run eight side by side,
// where one point's would wait on every add before it.
using Sides = void (*)(const float* points, Py_ssize_t d, const int32_t* ids, int64_t count, int64_t known,
                       const float* normal, float offset, uint8_t* left);

constexpr int64_t side_group = 8;
constexpr int64_t side_ahead = 32;

// Every line of the points of the group `side_ahead` members on.
[[gnu::always_inline]] inline void ask_ahead(const float* points, Py_ssize_t d, const int32_t* ids, int64_t i,
                                             int64_t known) {
    for (int64_t g = i + side_ahead; g < std::min(known, i + side_ahead + side_group); ++g) {
        const float* p = points + static_cast<int64_t>(ids[g]) * d;
        for (Py_ssize_t j = 0; j < d; j += 16) {
            __builtin_prefetch(p + j);
        }
        if (d > 0) {
            __builtin_prefetch(p + d - 1);
        }
    }
}

inline void sides_by_8(const float* points, Py_ssize_t d, const int32_t* ids, int64_t count, int64_t known,
                       const float* normal, float offset, uint8_t* left) {
    int64_t i = 0;
    for (; i + side_group <= count; i += side_group) {
        ask_ahead(points, d, ids, i, known);
        const float* x[side_group];
        for (int g = 0; g < side_group; ++g) {
            x[g] = points + static_cast<int64_t>(ids[i + g]) * d;
        }
        float s[side_group] = {};
        for (Py_ssize_t j = 0; j < d; ++j) {
            const float w = normal[j];
            for (int g = 0; g < side_group; ++g) {
                s[g] += w * x[g][j];
            }
        }
        for (int g = 0; g < side_group; ++g) {
            left[i + g] = s[g] < offset;
        }
    }
    for (; i < count; ++i) {
        left[i] = on_left(normal, offset, points + static_cast<int64_t>(ids[i]) * d, d);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight points a vector: their rows are read eight values at a time and
// turned into columns, value j of all eight in one vector.
[[gnu::target("avx2")]] inline void sides_avx2(const float* points, Py_ssize_t d, const int32_t* ids, int64_t count,
                                               int64_t known, const float* normal, float offset, uint8_t* left) {
    using V = lanes::V8;
    typedef int32_t M __attribute__((vector_size(32)));
    int64_t i = 0;
    for (; i + side_group <= count; i += side_group) {
        ask_ahead(points, d, ids, i, known);
        const float* x[side_group];
        for (int g = 0; g < side_group; ++g) {
            x[g] = points + static_cast<int64_t>(ids[i + g]) * d;
        }
        V s{};
        Py_ssize_t j = 0;
        for (; j + 8 <= d; j += 8) {
            V r[8], c[8];
            for (int g = 0; g < 8; ++g) {
                r[g] = *reinterpret_cast<const V*>(x[g] + j);
            }
            lanes::rows_to_columns(r, c);
            for (int g = 0; g < 8; ++g) {
                s += normal[j + g] * c[g];
            }
        }
        for (; j < d; ++j) {
            const V c = {x[0][j], x[1][j], x[2][j], x[3][j], x[4][j], x[5][j], x[6][j], x[7][j]};
            s += normal[j] * c;
        }
        const M below = s < offset;
        const int bits = __builtin_ia32_movmskps256(reinterpret_cast<V>(below));
        for (int g = 0; g < side_group; ++g) {
            left[i + g] = static_cast<uint8_t>((bits >> g) & 1);
        }
    }
    for (; i < count; ++i) {
        left[i] = on_left(normal, offset, points + static_cast<int64_t>(ids[i]) * d, d);
    }
}
#endif

// The sides for this machine, eight lanes where it has AVX2; the same
// bytes either way.
inline Sides plane_sides(bool portable) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (!portable && __builtin_cpu_supports("avx2")) {
        return sides_avx2;
    }
#endif
    (void)portable;
    return sides_by_8;
}

// Whether rows of d floats at `points` lie across more cache lines than
// the same rows copied to a line boundary would.
inline bool off_lines(const float* points, Py_ssize_t d) {
    constexpr std::size_t line = 64;
    const auto row = sizeof(float) * static_cast<std::size_t>(d);
    const auto at = reinterpret_cast<std::uintptr_t>(points);
    return row > 0 && at % line != 0 && (row % line == 0 || (line % row == 0 && at % row != 0));
}

// Whether the lists may be worked on eight entries a vector.
inline bool wide_lists(bool portable) {
#if defined(__x86_64__) && defined(__GNUC__)
    return !portable && __builtin_cpu_supports("avx2");
#else
    (void)portable;
    return false;
#endif
}

// Builds random-projection trees over all points, one after another on one
// thread: `order` lists the points leaf by leaf, `leaves` holds the leaf
// starts and, last, n.
class TreeBuilder {
public:
    TreeBuilder(const float* points, int64_t n, Py_ssize_t d, int leaf_size, Sides sides)
        : points_(points), n_(n), d_(d), leaf_size_(leaf_size), sides_(sides),
          normal_(static_cast<std::size_t>(d)), right_(static_cast<std::size_t>(n)) {}

    // `sink`, when given, receives the points in the tree's leaf order (n
    // rows of d), each leaf as it is found: its points were read a moment
    // before, by the split that made it.
    void build(uint64_t seed, std::vector<int32_t>& order, std::vector<int64_t>& leaves, float* sink) {
        order.resize(static_cast<std::size_t>(n_));
        for (int64_t i = 0; i < n_; ++i) {
            order[static_cast<std::size_t>(i)] = static_cast<int32_t>(i);
        }
        Random random{seed};
        done_.clear();
        stack_.assign(1, {0, n_});
        while (!stack_.empty()) {
            auto [begin, end] = stack_.back();
            stack_.pop_back();
            int32_t* first = order.data() + begin;
            const int64_t size = end - begin;
            if (size <= leaf_size_) {
                if (sink) {
                    for (int64_t i = 0; i < size; ++i) {
                        std::memcpy(sink + (begin + i) * d_, points_ + static_cast<int64_t>(first[i]) * d_,
                                    sizeof(float) * static_cast<std::size_t>(d_));
                    }
                }
                done_.emplace_back(begin, end);
                continue;
            }
            int64_t left = split(first, size, random);
            if (left < size / 8 || size - left < size / 8) {
                // Duplicates, or a plane that only shaves a corner off: cut
                // the node at random instead, so the tree stays shallow.
                for (int64_t i = size - 1; i > 0; --i) {
                    std::swap(first[i], first[random.below(i + 1)]);
                }
                left = size / 2;
            }
            stack_.emplace_back(begin + left, end);
            stack_.emplace_back(begin, begin + left);
        }
        std::sort(done_.begin(), done_.end());
        leaves.clear();
        leaves.reserve(done_.size() + 1);
        for (const auto& leaf : done_) {
            leaves.push_back(leaf.first);
        }
        leaves.push_back(n_);
    }

private:
    // Splits the members first[0..size) in two, the left side first, and
    // gives its size.  The split is stable, so that the members of a node
    // stay in increasing order, which is also the order of their points.
    int64_t split(int32_t* first, int64_t size, Random& random) {
        const float* a = points_ + static_cast<int64_t>(first[random.below(size)]) * d_;
        const float* b = points_ + static_cast<int64_t>(first[random.below(size)]) * d_;
        const float offset = split_plane(a, b, d_, normal_.data());
        int32_t* right = right_.data();
        int64_t left = 0;
        for (int64_t from = 0; from < size; from += chunk) {
            const int64_t count = std::min(chunk, size - from);
            sides_(points_, d_, first + from, count, size - from, normal_.data(), offset, side_);
            // Each member is written to both sides, and the left side's
            // count moves on by its side: no branch, which on a plane
            // through the middle would miss half the time.  A slot of
            // `first` is written only once it has been read.
            for (int64_t i = 0; i < count; ++i) {
                const int32_t v = first[from + i];
                first[left] = v;
                right[from + i - left] = v;
                left += side_[i];
            }
        }
        std::copy_n(right, size - left, first + left);
        return left;
    }

    static constexpr int64_t chunk = 512;

    const float* points_;
    int64_t n_;
    Py_ssize_t d_;
    int64_t leaf_size_;
    Sides sides_;
    std::vector<float> normal_;
    std::vector<int32_t> right_;
    uint8_t side_[chunk];
    std::vector<std::pair<int64_t, int64_t>> stack_;
    std::vector<std::pair<int64_t, int64_t>> done_;
};

// All pairs inside every leaf of one tree go into the lists.  A point is in
// one leaf of a tree, so leaves never share a list.  The leaf's distances
// are computed once, a block at a time; each member then takes in those
// that beat its worst as it was before the leaf (a list keeps the best of
// what it is offered, whatever the order), picked without a branch per
// pair, as most pairs are refused and which ones is all but random.
//
#if defined(__x86_64__) && defined(__GNUC__)
// The bits of the eight distances from `row` on that are at most `bar`.  A
// function of its own, built for AVX2: the template that calls it is not,
// whichever form it is inlined into, and some compilers will not take the
// instruction in it.
[[gnu::target("avx2")]] inline unsigned at_most_8(const float* row, float bar) {
    typedef float F __attribute__((vector_size(32), aligned(4)));
    typedef int32_t M __attribute__((vector_size(32)));
    const M below = *reinterpret_cast<const F*>(row) <= bar;
    return static_cast<unsigned>(__builtin_ia32_movmskps256(reinterpret_cast<F>(below)));
}
#endif

// Leaves [lo, hi), with lists worked on `lanes` entries a vector.
template <int lanes>
[[gnu::always_inline]] inline void join_leaves_in(const float* points, Py_ssize_t d, const std::vector<int32_t>& order,
                                                  const std::vector<int64_t>& leaves, Lists& lists,
                                                  BlockDistances distances, int64_t lo, int64_t hi) {
    std::vector<float> column;
    std::vector<float> between;
    std::vector<int32_t> chosen;
    for (int64_t leaf = lo; leaf < hi; ++leaf) {
        const int64_t begin = leaves[static_cast<std::size_t>(leaf)];
        const auto size = static_cast<std::size_t>(leaves[static_cast<std::size_t>(leaf) + 1] - begin);
        const int32_t* member = order.data() + begin;
        const std::size_t stride = block_stride(size);
        column.resize(stride * static_cast<std::size_t>(d));
        between.resize(stride * stride);
        chosen.resize(size);
        // The members' lists and points are all over memory: those of
        // the next leaf are asked for while this one is joined, spread
        // over its members.
        const int64_t next_end = leaf + 1 < hi ? leaves[static_cast<std::size_t>(leaf) + 2] : begin + size;
        const auto next_size = static_cast<std::size_t>(next_end - (begin + static_cast<int64_t>(size)));
        const int32_t* next_member = member + size;
        std::size_t next_asked = 0;
        auto ask_next = [&](std::size_t until) {
            for (; next_asked < until; ++next_asked) {
                const int32_t q = next_member[next_asked];
                lists.ask(q);
                __builtin_prefetch(&lists.worst[static_cast<std::size_t>(q)]);
                const float* x = points + static_cast<int64_t>(q) * d;
                for (Py_ssize_t j = 0; j < d; j += 16) {
                    __builtin_prefetch(x + j);
                }
                if (d > 0) {
                    __builtin_prefetch(x + d - 1);
                }
            }
        };
        if (leaf == lo) {
            for (std::size_t i = 0; i < size; ++i) {
                lists.ask(member[i]);
                __builtin_prefetch(&lists.worst[static_cast<std::size_t>(member[i])]);
            }
        }
        distances.gather(points, d, member, size, stride, column.data());
        distances(column.data(), stride, d, size > 0 ? size - 1 : 0, size, between.data());
        // Row i of the distances in full: those to the members before i
        // stand in column i.
        for (std::size_t i = 1; i < size; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                between[i * stride + j] = between[j * stride + i];
            }
        }
        for (std::size_t i = 0; i < size; ++i) {
            ask_next((i + 1) * next_size / size);
            const int64_t p = member[i];
            const float* row = between.data() + i * stride;
            // A few at a time against the worst as it now stands: the
            // first leaves offer far more than a list keeps.
#if defined(__x86_64__) && defined(__GNUC__)
            if constexpr (lanes == 8) {
                // Eight at a time, picked by the bits of one compare;
                // the row holds `stride` distances, past its last the
                // distances to the block's zeros.
                for (std::size_t from = 0; from < size; from += 8) {
                    unsigned bits = at_most_8(row + from, lists.worst_of(p));
                    bits &= size - from >= 8 ? 0xFFu : (1u << (size - from)) - 1;
                    bits &= i - from < 8 ? ~(1u << (i - from)) : ~0u;
                    for (; bits != 0; bits &= bits - 1) {
                        const std::size_t j = from + static_cast<std::size_t>(__builtin_ctz(bits));
                        lists.template insert<lanes>(p, member[j], row[j], false);
                    }
                }
                continue;
            }
#endif
            constexpr std::size_t chunk = 16;
            for (std::size_t from = 0; from < size; from += chunk) {
                const float bar = lists.worst_of(p);
                const std::size_t to = std::min(size, from + chunk);
                std::size_t many = 0;
                for (std::size_t j = from; j < to; ++j) {
                    chosen[many] = static_cast<int32_t>(j);
                    many += (row[j] <= bar) & (j != i);
                }
                for (std::size_t c = 0; c < many; ++c) {
                    const auto j = static_cast<std::size_t>(chosen[c]);
                    lists.template insert<lanes>(p, member[j], row[j], false);
                }
            }
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void join_leaves_avx2(const float* points, Py_ssize_t d, const std::vector<int32_t>& order,
                                              const std::vector<int64_t>& leaves, Lists& lists,
                                              BlockDistances distances, int64_t lo, int64_t hi) {
    join_leaves_in<8>(points, d, order, leaves, lists, distances, lo, hi);
}
#endif

// `wide`: on vectors of eight, where the machine has AVX2.
void join_leaves(const float* points, Py_ssize_t d, const std::vector<int32_t>& order,
                 const std::vector<int64_t>& leaves, Lists& lists, BlockDistances distances, bool wide,
                 int threads) {
    const auto count = static_cast<int64_t>(leaves.size()) - 1;
    // Leaves are claimed a run at a time by whichever thread is free: a
    // thread held up no longer holds up the tree.  A point is in one leaf
    // of a tree, so which thread joins a leaf makes no difference.
    constexpr int64_t run = 32;
    std::atomic<int64_t> claimed{0};
    run_threads(threads, [&](int) {
        claim_runs(claimed, count, run, [&](int64_t lo, int64_t hi) {
#if defined(__x86_64__) && defined(__GNUC__)
            if (wide) {
                join_leaves_avx2(points, d, order, leaves, lists, distances, lo, hi);
                return true;
            }
#endif
            (void)wide;
            join_leaves_in<4>(points, d, order, leaves, lists, distances, lo, hi);
            return true;
        });
    });
}

// ------------------------------------------------------------ descent

// A pair's place in a round's sample: a hash of the pair (the same from
// either end, so a point met both as neighbour and as reverse neighbour
// holds one place), the round and the seed.
inline uint64_t pair_key(int32_t a, int32_t b, uint64_t salt) {
    const auto lo = static_cast<uint64_t>(static_cast<uint32_t>(std::min(a, b)));
    const auto hi = static_cast<uint64_t>(static_cast<uint32_t>(std::max(a, b)));
    uint64_t z = ((lo << 32) | hi) ^ salt;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The samples of one part's points, rows [first, first + rows): at most
// `width` candidates each, those of the lowest (key, id), in no particular
// order.  A row is filled once, from all of its candidates at hand, so what
// it holds does not depend on the order they arrive in.
//
// A candidate travels with the high 16 bits of its key, so that it is
// hashed once for both ends of its pair; only where those bits tie at the
// edge of what is kept (about one row in 3000) are the whole keys hashed
// again to settle it.
struct Sample {
    int width = 0;
    int64_t first = 0;
    Scratch<int32_t> ids;
    Scratch<int32_t> count;

    // No row is read before a pass fills it, so none is filled here: the
    // pages are first touched by the threads that use them.
    Sample(int64_t rows, int w)
        : width(w), ids(static_cast<std::size_t>(rows) * static_cast<std::size_t>(w)),
          count(static_cast<std::size_t>(rows)) {}

    std::size_t start_of(int64_t p) const {
        return static_cast<std::size_t>(p - first) * static_cast<std::size_t>(width);
    }
    int32_t size_of(int64_t p) const { return count[static_cast<std::size_t>(p - first)]; }
    const int32_t* row_of(int64_t p) const { return ids.get() + start_of(p); }

    // The high bits of the key that orders q in p's sample.
    static uint16_t key_of(int64_t p, int32_t q, uint64_t salt) {
        return static_cast<uint16_t>(pair_key(static_cast<int32_t>(p), q, salt) >> 48);
    }
};


// Picks p's sample from its candidates: ids[0..m), no id twice, and beside
// each the high bits of its key flipped to a signed order (`ordered`), m
// rounded up to whole vectors with INT16_MAX.  keep[i] is set for the
// candidates kept.  `rank` is scratch of m rounded up.
class Picker {
public:
    static int16_t ordered(uint16_t key) { return static_cast<int16_t>(key ^ 0x8000u); }
    static constexpr int lanes = 8;
    static std::size_t padded(std::size_t m) { return (m + lanes - 1) / lanes * lanes; }

    // Room for m candidates and the padding after them.
    void reserve(std::size_t m) {
        if (keys.size() < padded(m)) {
            ids.resize(padded(m));
            keys.resize(padded(m));
            keep.resize(padded(m));
            rank.resize(padded(m));
        }
    }

    // The lowest `width` of the m candidates by (key, id); all of them when
    // there are no more than that.
    void pick(int64_t p, std::size_t m, int width, uint64_t salt) {
        const auto w = static_cast<std::size_t>(width);
        if (m <= w) {
            std::fill_n(keep.begin(), m, uint8_t{1});
            return;
        }
        // The width-th lowest key: the highest whose rank (the keys below
        // it) is under the width.  Counted in vectors up to a few hundred
        // candidates, where m * m / 8 compares beat any sort's branches.
        int16_t edge = INT16_MIN;
        if (m <= 256) {
            typedef int16_t V __attribute__((vector_size(2 * lanes), aligned(2), may_alias));
            const std::size_t chunks = padded(m) / lanes;
            V* below = reinterpret_cast<V*>(rank.data());
            const V* of = reinterpret_cast<const V*>(keys.data());
            for (std::size_t c = 0; c < chunks; ++c) {
                below[c] = V{};
            }
            for (std::size_t j = 0; j < m; ++j) {
                const V kj = V{} + keys[j];
                for (std::size_t c = 0; c < chunks; ++c) {
                    below[c] -= of[c] > kj;
                }
            }
            for (std::size_t i = 0; i < m; ++i) {
                const int16_t ki = keys[i];
                edge = rank[i] < width && ki > edge ? ki : edge;
            }
        } else {
            std::vector<int16_t>& order = spare;
            order.assign(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(m));
            std::nth_element(order.begin(), order.begin() + (width - 1), order.end());
            edge = order[w - 1];
        }
        std::size_t under = 0, at = 0;
        for (std::size_t i = 0; i < m; ++i) {
            under += keys[i] < edge;
            at += keys[i] == edge;
        }
        const std::size_t need = w - under;
        for (std::size_t i = 0; i < m; ++i) {
            keep[i] = keys[i] < edge || (keys[i] == edge && need == at);
        }
        if (need == at) {
            return;
        }
        // The high bits tie at the edge: the whole keys, then the ids, pick
        // which of those get in.
        std::vector<std::pair<uint64_t, int32_t>>& tied = ties;
        tied.clear();
        for (std::size_t i = 0; i < m; ++i) {
            if (keys[i] == edge) {
                tied.emplace_back(pair_key(static_cast<int32_t>(p), ids[i], salt), ids[i]);
            }
        }
        std::nth_element(tied.begin(), tied.begin() + static_cast<std::ptrdiff_t>(need - 1), tied.end());
        const auto last = tied[need - 1];
        for (std::size_t i = 0; i < m; ++i) {
            if (keys[i] == edge) {
                keep[i] = std::pair(pair_key(static_cast<int32_t>(p), ids[i], salt), ids[i]) <= last;
            }
        }
    }

    std::vector<int32_t> ids;
    std::vector<int16_t> keys;
    std::vector<uint8_t> keep;
    std::vector<int16_t> rank;

private:
    std::vector<int16_t> spare;
    std::vector<std::pair<uint64_t, int32_t>> ties;
};

// The lists as a round found them, every entry in one int32: q if old, ~q
// if new, `no_entry` past the end of a list.  Every part of a round samples
// from these, so the samples are those the whole round would take at once
// (an entry p -> q is also one of q's reverse candidates, and the joins of
// an earlier part may have pushed it out of p's list by q's turn).
constexpr int32_t no_entry = std::numeric_limits<int32_t>::min();

// Which of the pairs (i, j), i < j < all, of a neighbourhood go out: to
// i's list (to_a) those whose distance row[j] is at most i's worst, to j's
// (to_b) those at most j's, each in increasing j, never a point with itself.
// Which pairs get in is all but random: they are picked without a branch.
struct Picked {
    std::size_t for_a;
    std::size_t for_b;
};

using PickPairs = Picked (*)(const float* row, const float* bar, const int32_t* group, std::size_t i,
                             std::size_t all, int32_t* to_a, int32_t* to_b);

inline Picked pick_pairs(const float* row, const float* bar, const int32_t* group, std::size_t i, std::size_t all,
                         int32_t* to_a, int32_t* to_b) {
    const int32_t a = group[i];
    const float bar_a = bar[i];
    std::size_t for_a = 0, for_b = 0;
    for (std::size_t j = i + 1; j < all; ++j) {
        const float s = row[j];
        const bool other = group[j] != a;
        to_a[for_a] = static_cast<int32_t>(j);
        for_a += (s <= bar_a) & other;
        to_b[for_b] = static_cast<int32_t>(j);
        for_b += (s <= bar[j]) & other;
    }
    return {for_a, for_b};
}

#if defined(__x86_64__) && defined(__GNUC__)
// The lanes of the set bits of a byte, in increasing order, a byte each.
constexpr std::array<uint64_t, 256> set_lanes = [] {
    std::array<uint64_t, 256> lanes{};
    for (unsigned bits = 0; bits < 256; ++bits) {
        unsigned at = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if ((bits >> lane) & 1) {
                lanes[bits] |= static_cast<uint64_t>(lane) << (8 * at++);
            }
        }
    }
    return lanes;
}();

// pick_pairs eight pairs at a time: the compares give a bit a pair, and the
// js of the set bits are written as one vector, the count moving on by
// their number.  row, bar and group are read in whole vectors from the one
// holding i + 1 to the one holding all - 1, the lanes outside i < j < all
// masked off; to_a and to_b are written a vector past their last pick.
[[gnu::target("avx2,popcnt")]] inline Picked pick_pairs_8(const float* row, const float* bar, const int32_t* group,
                                                          std::size_t i, std::size_t all, int32_t* to_a,
                                                          int32_t* to_b) {
    typedef float V __attribute__((vector_size(32), aligned(4), may_alias));
    typedef int32_t M __attribute__((vector_size(32), aligned(4), may_alias));
    // The lanes of the set bits, a byte each, widened to int32 in one step
    // (a widening load where the compiler sees it).
    typedef uint8_t L __attribute__((vector_size(8)));
    const int32_t a = group[i];
    const float bar_a = bar[i];
    std::size_t for_a = 0, for_b = 0;
    for (std::size_t c = (i + 1) / 8 * 8; c < all; c += 8) {
        const std::size_t below = i + 1 > c ? i + 1 - c : 0;
        const std::size_t upto = std::min<std::size_t>(8, all - c);
        const unsigned live = ((1u << upto) - 1) & ~((1u << below) - 1);
        const V s = *reinterpret_cast<const V*>(row + c);
        const M other = *reinterpret_cast<const M*>(group + c) != a;
        const M in_a = (s <= bar_a) & other;
        const M in_b = (s <= *reinterpret_cast<const V*>(bar + c)) & other;
        const unsigned bits_a = static_cast<unsigned>(__builtin_ia32_movmskps256(reinterpret_cast<V>(in_a))) & live;
        const unsigned bits_b = static_cast<unsigned>(__builtin_ia32_movmskps256(reinterpret_cast<V>(in_b))) & live;
        const M at = M{} + static_cast<int32_t>(c);
        L lanes_a, lanes_b;
        std::memcpy(&lanes_a, &set_lanes[bits_a], sizeof lanes_a);
        std::memcpy(&lanes_b, &set_lanes[bits_b], sizeof lanes_b);
        *reinterpret_cast<M*>(to_a + for_a) = __builtin_convertvector(lanes_a, M) + at;
        *reinterpret_cast<M*>(to_b + for_b) = __builtin_convertvector(lanes_b, M) + at;
        for_a += static_cast<std::size_t>(__builtin_popcount(bits_a));
        for_b += static_cast<std::size_t>(__builtin_popcount(bits_b));
    }
    return {for_a, for_b};
}
#endif

// The picker of the block forms in use: both pick the same pairs.
inline PickPairs pair_picker(const BlockDistances& distances) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (distances.wide) {
        return pick_pairs_8;
    }
#endif
    (void)distances;
    return pick_pairs;
}

// Rounds of local joins until fewer than `stop` entries change, or would in
// the next round by the trend of the last two.  A round samples, for every
// point, a few of the candidates no round has joined yet and a few of the
// others, among its neighbours and the points whose lists
// hold it; it offers every pair of new candidates and every new with old to
// the lists of both ends.  Only the new entries that made it into the
// sample turn old, so the others get their turn later.  Joining all of
// them at once costs far more distances for little more recall.  Offers
// are applied by the thread that owns the receiving list; as a list keeps
// the best by a total order and the samples are fixed for the round, the
// result depends neither on the order in which the offers arrive nor on
// the thread count.
//
// The samples take more room than the lists, so a round builds and joins
// them `part` points at a time, all from the lists as the round found them:
// the result is that of one part, whatever the parts and the threads.
void descend(const float* points, Py_ssize_t d, Lists& lists, int new_width, int old_width,
             int max_rounds, double stop, uint64_t seed, int64_t batch, int64_t part, int threads,
             BlockDistances distances) {
    const int64_t n = lists.n;
    const int k = lists.k;
    const PickPairs pick = pair_picker(distances);
    // A part is a power of two, so the part of an id is a shift away.
    int shift = 0;
    while ((int64_t{1} << shift) < std::min(part, n)) {
        ++shift;
    }
    part = int64_t{1} << shift;
    // For every block of rows, the parts (mod 64) their lists name: the
    // lists outside a part are read for its reverse candidates, and most
    // blocks name none of the part's points.
    constexpr int64_t block_rows = 16;
    std::vector<uint64_t> names((static_cast<std::size_t>(n) + block_rows - 1) / block_rows);
    const int64_t rows = std::min(part, n);
    // The points of the part with new candidates sampled, a bit each: the
    // old pass looks it up for every entry, and it stays in cache where the
    // samples' counts do not.
    std::vector<uint64_t> has_news((static_cast<std::size_t>(rows) + 63) / 64);
    Sample news(rows, new_width);
    Sample olds(rows, old_width);
    auto news_at = [&](int64_t q) {
        const auto i = static_cast<std::size_t>(q - news.first);
        return ((has_news[i / 64] >> (i % 64)) & 1) != 0;
    };
    // Written whole by every round before it is read.
    Scratch<int32_t> found(static_cast<std::size_t>(n) * static_cast<std::size_t>(k));
    // bounds: the lists each thread owns; cut: the points of the part under
    // way whose samples and joins each thread owns.
    std::vector<int64_t> bounds(static_cast<std::size_t>(threads) + 1);
    std::vector<int64_t> cut(static_cast<std::size_t>(threads) + 1);
    for (int t = 0; t < threads; ++t) {
        int64_t lo = 0, hi = 0;
        piece_of(n, threads, t, lo, hi);
        bounds[static_cast<std::size_t>(t)] = lo;
    }
    bounds[static_cast<std::size_t>(threads)] = n;
    auto owner_in = [&](const std::vector<int64_t>& of, int64_t a) {
        return static_cast<int>(std::upper_bound(of.begin() + 1, of.end() - 1, a) - (of.begin() + 1));
    };
    // A point p met in q's list, on its way to q's sample: q as an offset
    // in its block of rows, under the high bits of the pair's key.
    struct Reverse {
        uint32_t key_at;
        int32_t id;
    };
    struct Offer {
        int32_t to;
        int32_t id;
        float dist;
    };
    // The reverse candidates land all over the samples: each thread files
    // them by the block of rows they are for, and the blocks are then taken
    // in one at a time, their rows in cache.  reverses[from * blocks + block]
    constexpr int block_shift = 11;
    constexpr int64_t block_size = int64_t{1} << block_shift;
    static_assert(block_shift <= 16);
    const int64_t blocks = (rows + (int64_t{1} << block_shift) - 1) >> block_shift;
    std::vector<std::vector<Reverse>> reverses(static_cast<std::size_t>(threads * blocks));
    // What each thread keeps from one block to the next as it fills rows.
    struct Taker {
        Picker picker;
        std::vector<int32_t> start_at = std::vector<int32_t>(static_cast<std::size_t>(block_size) + 1);
        std::vector<Reverse> laid;
        std::vector<int32_t> from_j;
        std::vector<int32_t> own;
    };
    std::vector<Taker> takers(static_cast<std::size_t>(threads));
    // boxes[from * threads + to]
    std::vector<std::vector<Offer>> offers[2] = {
        std::vector<std::vector<Offer>>(static_cast<std::size_t>(threads) * threads),
        std::vector<std::vector<Offer>>(static_cast<std::size_t>(threads) * threads)};
    std::vector<int64_t> counted(static_cast<std::size_t>(threads));
    // The points of each thread's batch that some thread has taken to join,
    // each count on a line of its own.
    struct alignas(64) Claimed {
        std::atomic<int64_t> count{0};
    };
    std::unique_ptr<Claimed[]> claimed(new Claimed[static_cast<std::size_t>(threads)]);
    constexpr int64_t run = 512;
    // Each list's worst, which the threads read to drop the offers that
    // would not get in.
    Scratch<float>& worst = lists.worst;
    auto worst_of = [&](int32_t p) {
        return std::atomic_ref<float>(worst[static_cast<std::size_t>(p)]).load(std::memory_order_relaxed);
    };
    // Only the owner of p calls it.
    // (insert tests the offer against the worst first, before it reads
    // the list.)
    auto take = [&](int32_t p, int32_t id, float s) { lists.insert(p, id, s, true); };
    // Sums what count(lo, hi) finds in every thread's lists.
    auto count_lists = [&](auto&& count) {
        run_threads(threads, [&](int t) {
            counted[static_cast<std::size_t>(t)] =
                count(bounds[static_cast<std::size_t>(t)], bounds[static_cast<std::size_t>(t) + 1]);
        });
        int64_t total = 0;
        for (const int64_t c : counted) {
            total += c;
        }
        return total;
    };
    int64_t previous = 0;
    for (int round = 0; round < max_rounds; ++round) {
        const uint64_t salt = (seed + 1) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(round) * 0xD1B54A32D192ED03ull;
        std::fill(names.begin(), names.end(), 0);
        const int64_t fresh = count_lists([&](int64_t lo, int64_t hi) {
            int64_t c = 0;
            for (int64_t p = lo; p < hi; ++p) {
                uint64_t named = 0;
                for (int j = 0; j < k; ++j) {
                    const int32_t q = lists.id(p, j);
                    const bool is_new = lists.is_new(p, j);
                    found[static_cast<std::size_t>(p) * k + j] = q < 0 ? no_entry : is_new ? ~q : q;
                    c += is_new;
                    named |= q < 0 ? 0 : uint64_t{1} << ((q >> shift) & 63);
                }
                // Two threads may share a block.
                std::atomic_ref<uint64_t>(names[static_cast<std::size_t>(p / block_rows)])
                    .fetch_or(named, std::memory_order_relaxed);
            }
            return c;
        });
        if (fresh == 0) {
            break;
        }
        for (int64_t first = 0; first < n; first += part) {
            const int64_t last = std::min(n, first + part);
            news.first = olds.first = first;
            for (int t = 0; t < threads; ++t) {
                int64_t lo = 0, hi = 0;
                piece_of(last - first, threads, t, lo, hi);
                cut[static_cast<std::size_t>(t)] = first + lo;
            }
            cut[static_cast<std::size_t>(threads)] = last;
            // Samples: every list's entries are filed by the block of rows
            // of the points they are reverse candidates for; the threads
            // then fill the samples a block at a time, each row from its own
            // entries and the reverse ones filed for it.  The new candidates
            // first: only a point with some new ones needs old ones, and
            // late in the descent most points have none.
            auto gather = [&](int t, bool fresh_pass) {
                const int64_t lo = cut[static_cast<std::size_t>(t)];
                const int64_t hi = cut[static_cast<std::size_t>(t) + 1];
                std::vector<Reverse>* filed = reverses.data() + static_cast<std::size_t>(t * blocks);
                for (int64_t b = 0; b < blocks; ++b) {
                    filed[b].clear();
                }
                // The entry's id if this pass takes it, else -1.
                auto wanted = [&](int32_t e) { return fresh_pass ? (e < 0 ? ~e : -1) : e; };
                // Whether p -> q makes p one of q's candidates in this pass.
                auto back = [&](int32_t q) {
                    return q >= first && q < last && (fresh_pass || news_at(q));
                };
                const uint64_t this_part = uint64_t{1} << ((first >> shift) & 63);
                auto file = [&](int64_t begin, int64_t end, bool inside) {
                    for (int64_t p = begin; p < end;) {
                        const int64_t block_end = std::min(end, (p / block_rows + 1) * block_rows);
                        if (!inside && (names[static_cast<std::size_t>(p / block_rows)] & this_part) == 0) {
                            p = block_end;
                            continue;
                        }
                        for (; p < block_end; ++p) {
                            const std::size_t row = static_cast<std::size_t>(p) * k;
                            for (int j = 0; j < k; ++j) {
                                if (found[row + j] == no_entry) {
                                    break;
                                }
                                const int32_t q = wanted(found[row + j]);
                                if (q >= 0 && back(q)) {
                                    const int64_t at = q - first;
                                    filed[at >> block_shift].push_back(
                                        {static_cast<uint32_t>(Sample::key_of(p, q, salt)) << 16 |
                                             static_cast<uint32_t>(at & (block_size - 1)),
                                         static_cast<int32_t>(p)});
                                }
                            }
                        }
                    }
                };
                file(lo, hi, true);
                // This thread's share of the lists outside the part.
                int64_t from = 0, to = 0;
                piece_of(n - (last - first), threads, t, from, to);
                file(from, std::min(to, first), false);
                file(std::max(from, first) + (last - first), to + (last - first), false);
            };
            // A block's rows are filled by one thread, which first lays out
            // the block's reverse candidates row by row in a buffer of its
            // own.  The new entries kept turn old, and the block's bits of
            // `has_news` are set.
            auto fill = [&](int t, Sample& sample, bool fresh_pass, std::atomic<int64_t>& next) {
                Taker& mine = takers[static_cast<std::size_t>(t)];
                Picker& picker = mine.picker;
                std::vector<int32_t>& start_at = mine.start_at;
                std::vector<Reverse>& laid = mine.laid;
                std::vector<int32_t>& from_j = mine.from_j;
                from_j.resize(static_cast<std::size_t>(k) + 1);
                // A row's own ids, for the reverse ones to be told apart
                // from: whole vectors, -1 past the last.
                typedef int32_t Lane4 __attribute__((vector_size(16), aligned(4), may_alias));
                const std::size_t own_width = (static_cast<std::size_t>(k) + 4) / 4 * 4;
                mine.own.resize(own_width);
                int32_t* own_ids = mine.own.data();
                const int64_t part_blocks = (last - first + block_size - 1) >> block_shift;
                claim_runs(next, part_blocks, 1, [&](int64_t b, int64_t) {
                    const int64_t start = first + (b << block_shift);
                    const int64_t row_lo = 0;
                    const int64_t row_hi = std::min(last, start + block_size) - start;
                    std::fill(start_at.begin(), start_at.end(), 0);
                    for (int from = 0; from < threads; ++from) {
                        for (const Reverse& r : reverses[static_cast<std::size_t>(from * blocks + b)]) {
                            ++start_at[(r.key_at & (block_size - 1)) + 1];
                        }
                    }
                    for (int64_t i = 0; i < block_size; ++i) {
                        start_at[static_cast<std::size_t>(i) + 1] += start_at[static_cast<std::size_t>(i)];
                    }
                    laid.resize(static_cast<std::size_t>(start_at[block_size]));
                    int32_t most = 0;
                    for (int64_t i = 0; i < block_size; ++i) {
                        most = std::max(most, start_at[static_cast<std::size_t>(i) + 1] - start_at[static_cast<std::size_t>(i)]);
                    }
                    for (int from = 0; from < threads; ++from) {
                        for (const Reverse& r : reverses[static_cast<std::size_t>(from * blocks + b)]) {
                            laid[static_cast<std::size_t>(start_at[r.key_at & (block_size - 1)]++)] = r;
                        }
                    }
                    // start_at[i] now ends row i, which starts where row
                    // i - 1 ends.
                    picker.reserve(static_cast<std::size_t>(k) + 1 + static_cast<std::size_t>(most));
                    for (int64_t at = row_lo; at < row_hi; ++at) {
                        const int64_t q = start + at;
                        const auto s = static_cast<std::size_t>(q - first);
                        if (!fresh_pass && !news_at(q)) {
                            sample.count[s] = 0;
                            continue;
                        }
                        const std::size_t row = static_cast<std::size_t>(q) * k;
                        // The row's own entries, then the reverse ones they
                        // do not hold already.  Without a branch per entry:
                        // which are new and which reverse ones a list holds
                        // is all but random.
                        int32_t* ids = picker.ids.data();
                        int16_t* keys = picker.keys.data();
                        int32_t* js = from_j.data();
                        std::fill_n(own_ids, own_width, -1);
                        std::size_t m = 0;
                        for (int j = 0; j < k; ++j) {
                            const int32_t e = found[row + j];
                            if (e == no_entry) {
                                break;
                            }
                            // New entries are stored flipped, old ones not.
                            const int32_t id = fresh_pass ? ~e : e;
                            ids[m] = id;
                            keys[m] = Picker::ordered(Sample::key_of(q, id, salt));
                            js[m] = j;
                            own_ids[m] = id;
                            m += static_cast<std::size_t>(id >= 0);
                        }
                        own_ids[m] = -1;
                        const std::size_t own = m;
                        const Reverse* r = laid.data() + (at > 0 ? start_at[static_cast<std::size_t>(at) - 1] : 0);
                        const Reverse* r_end = laid.data() + start_at[static_cast<std::size_t>(at)];
                        for (; r < r_end; ++r) {
                            const int32_t id = r->id;
                            const Lane4 v = Lane4{} + id;
                            Lane4 twice{};
                            for (std::size_t c = 0; c < own_width; c += 4) {
                                twice |= *reinterpret_cast<const Lane4*>(own_ids + c) == v;
                            }
                            ids[m] = id;
                            keys[m] = Picker::ordered(static_cast<uint16_t>(r->key_at >> 16));
                            m += static_cast<std::size_t>((twice[0] | twice[1] | twice[2] | twice[3]) == 0);
                        }
                        picker.pick(q, m, sample.width, salt);
                        int32_t* out = sample.ids.get() + sample.start_of(q);
                        int32_t size = 0;
                        for (std::size_t i = 0; i < m && size < sample.width; ++i) {
                            out[size] = picker.ids[i];
                            size += picker.keep[i];
                        }
                        sample.count[s] = size;
                        if (!fresh_pass) {
                            continue;
                        }
                        // The new entries sampled turn old, where the joins
                        // of the earlier parts left them.  One that was
                        // pushed out and came back is new again.
                        for (std::size_t i = 0; i < own; ++i) {
                            if (!picker.keep[i]) {
                                continue;
                            }
                            // The entry is where the round found it, unless
                            // the joins of an earlier part moved it.
                            lists.turn_old(q, from_j[i], picker.ids[i]);
                        }
                    }
                    if (fresh_pass) {
                        // The block's words are its own: its start is a
                        // multiple of 64 rows into the part.
                        for (int64_t at = row_lo; at < row_hi; at += 64) {
                            uint64_t bits = 0;
                            for (int64_t i = at; i < std::min(row_hi, at + 64); ++i) {
                                bits |= static_cast<uint64_t>(sample.count[static_cast<std::size_t>(start + i - first)] > 0)
                                        << (i - at);
                            }
                            has_news[static_cast<std::size_t>((start + at - first) / 64)] = bits;
                        }
                    }
                    return true;
                });
            };
            run_threads(threads, [&](int t) { gather(t, true); });
            // Blocks are handed out as threads come for them: how long a
            // block takes varies with its rows' candidates.
            std::atomic<int64_t> next{0};
            run_threads(threads, [&](int t) {
                fill(t, news, true, next);
            });
            run_threads(threads, [&](int t) { gather(t, false); });
            next = 0;
            run_threads(threads, [&](int t) { fill(t, olds, false, next); });
            // The joins: every thread takes its own points a piece at a
            // time and mails each offer to the owner of the list it is
            // for, who takes it in at the next step.  An offer is made only
            // if it beats the receiving list's worst, read while its owner
            // may be lowering it; a stale worst only lets through an offer
            // the list then refuses, so what a part ends with is the best
            // of all it was offered, whatever the order, the pieces and the
            // threads.
            int64_t longest = 0;
            for (int t = 0; t < threads; ++t) {
                longest = std::max(longest, cut[static_cast<std::size_t>(t) + 1] - cut[static_cast<std::size_t>(t)]);
            }
            const int64_t steps = (longest + batch - 1) / batch;
            for (int64_t step = 0; step <= steps; ++step) {
                for (int t = 0; t < threads; ++t) {
                    claimed[static_cast<std::size_t>(t)].count.store(0, std::memory_order_relaxed);
                }
                run_threads(threads, [&](int t) {
                    const auto widest = static_cast<std::size_t>(new_width + old_width);
                    const std::size_t stride = block_stride(widest);
                    // Whole vectors are read up to the stride, and written
                    // a vector past the last pair picked.
                    std::vector<int32_t> group(stride);
                    std::vector<float> column(stride * static_cast<std::size_t>(d));
                    std::vector<float> between(stride * stride);
                    std::vector<float> bar(stride);
                    std::vector<int32_t> to_a(stride + 8), to_b(stride + 8);
                    auto& inbox = offers[static_cast<std::size_t>((step + 1) & 1)];
                    auto& outbox = offers[static_cast<std::size_t>(step & 1)];
                    for (int from = 0; from < threads; ++from) {
                        auto& box = inbox[static_cast<std::size_t>(from) * threads + t];
                        // The lists an offer lands in are all over memory:
                        // ask for them a few offers ahead.
                        constexpr std::size_t ahead = 12;
                        for (std::size_t i = 0; i < box.size(); ++i) {
                            if (i + ahead < box.size()) {
                                const auto to = static_cast<std::size_t>(box[i + ahead].to);
                                __builtin_prefetch(&worst[to]);
                                lists.ask(static_cast<int64_t>(to));
                            }
                            take(box[i].to, box[i].id, box[i].dist);
                        }
                        box.clear();
                    }
                    // The points to join, a run at a time: first the
                    // thread's own for this step, then what is left of the
                    // others'.  Where the joins are makes no difference to
                    // the lists, and a thread that is held up no longer holds
                    // up the step.
                    int64_t lo = 0, hi = 0;
                    int helped = 0;
                    auto claim = [&] {
                        for (; helped < threads; ++helped) {
                            const auto u = static_cast<std::size_t>((t + helped) % threads);
                            const int64_t from = std::min(cut[u] + step * batch, cut[u + 1]);
                            const int64_t to = std::min(from + batch, cut[u + 1]);
                            const int64_t at = from + claimed[u].count.fetch_add(run, std::memory_order_relaxed);
                            if (at < to) {
                                lo = at;
                                hi = std::min(to, at + run);
                                return true;
                            }
                        }
                        return false;
                    };
                    // Most offers are for the part's own lists: those are
                    // taken in by the threads that join the part, the few
                    // others by the owners of the lists.
                    const int32_t mine_lo = static_cast<int32_t>(cut[static_cast<std::size_t>(t)]);
                    const int32_t mine_hi = static_cast<int32_t>(cut[static_cast<std::size_t>(t) + 1]);
                    auto give = [&](int32_t to, int32_t id, float s) {
                        const int whose = to >= mine_lo && to < mine_hi ? t
                                          : to >= first && to < last ? owner_in(cut, to)
                                                                     : owner_in(bounds, to);
                        outbox[static_cast<std::size_t>(t) * threads + whose].push_back({to, id, s});
                    };
                    // The points of a neighbourhood and their worst, asked
                    // for while the one before it is joined.
                    auto ask = [&](int64_t q) {
                        if (q >= hi) {
                            return;
                        }
                        for (const Sample* sample : {&news, &olds}) {
                            const int32_t* row = sample->row_of(q);
                            for (int32_t i = 0; i < sample->size_of(q); ++i) {
                                __builtin_prefetch(points + static_cast<int64_t>(row[i]) * d);
                                __builtin_prefetch(&worst[static_cast<std::size_t>(row[i])]);
                            }
                        }
                    };
                    // Late in the descent most points have no new candidates
                    // and nothing to join: the next one that has is asked for.
                    auto next_from = [&](int64_t q) {
                        while (q < hi && news.size_of(q) == 0) {
                            ++q;
                        }
                        return q;
                    };
                    int64_t after = hi;
                    while (after >= hi && claim()) {
                        after = next_from(lo);
                    }
                    ask(after);
                    while (after < hi) {
                        const int64_t q = after;
                        const int32_t nn = news.size_of(q);
                        const int32_t no = olds.size_of(q);
                        after = next_from(q + 1);
                        while (after >= hi && claim()) {
                            after = next_from(lo);
                        }
                        ask(after);
                        // The neighbourhood's points in a block, and their
                        // worst as it stands: one pass of loads that can all
                        // be in flight at once, then pairs that read only
                        // these.
                        const auto all = static_cast<std::size_t>(nn + no);
                        std::copy_n(news.row_of(q), nn, group.data());
                        std::copy_n(olds.row_of(q), no, group.data() + nn);
                        distances.gather(points, d, group.data(), all, stride, column.data());
                        for (std::size_t i = 0; i < all; ++i) {
                            bar[i] = worst_of(group[i]);
                        }
                        distances(column.data(), stride, d, static_cast<std::size_t>(nn), all, between.data());
                        for (std::size_t i = 0; i < static_cast<std::size_t>(nn); ++i) {
                            const int32_t a = group[i];
                            const float* row = between.data() + i * stride;
                            const auto [for_a, for_b] = pick(row, bar.data(), group.data(), i, all, to_a.data(), to_b.data());
                            for (std::size_t c = 0; c < for_a; ++c) {
                                const auto j = static_cast<std::size_t>(to_a[c]);
                                give(a, group[j], row[j]);
                            }
                            for (std::size_t c = 0; c < for_b; ++c) {
                                const auto j = static_cast<std::size_t>(to_b[c]);
                                give(group[j], a, row[j]);
                            }
                        }
                    }
                });
            }
        }
        // What came in this round, and the end of its marks.
        const int64_t total = count_lists([&](int64_t lo, int64_t hi) { return lists.end_round(lo, hi); });
        // The changes fall by about the same factor from one round to the
        // next: a round that would bring fewer than `stop` is not run.
        const double next = previous > 0 ? static_cast<double>(total) * static_cast<double>(total) /
                                               static_cast<double>(previous)
                                         : static_cast<double>(total);
        previous = total;
        if (static_cast<double>(total) < stop || next < stop) {
            break;
        }
    }
}

// `_part` is for tests: small parts (rounded up to a power of two) send
// small inputs down the path that large ones take.  `_portable`, also for
// tests, computes the distances the way machines without AVX2 do.
// `reordered` hands out the rows in the order the descent kept the points
// in, near points near each other, for the passes over the graph that
// follow: they find their neighbours' rows in cache.
const char* const graph_names[] = {"points", "k", "n_jobs", "seed", "_part", "_portable", "reordered"};
const Signature graph_signature{"knn_graph", graph_names, 2};

}  // namespace

PyObject* knn_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[7];
    float* points = nullptr;
    Py_ssize_t n = 0;
    Py_ssize_t d = 0;
    int64_t k = 0;
    int threads = 1;
    int64_t seed = 0;
    // The points whose samples a round holds at once.  At 10**7 points
    // the samples of all would take 2.5 GB; those of 2**20 take 0.25, beside
    // the 0.64 of the lists as the round found them.  Each part costs a
    // read of the lists outside it, so up to 2**22 points a part is 2**20;
    // past that the part is halved, which keeps 0.2 GB off the peak where
    // the lists themselves are gigabytes.
    int64_t part = 0;
    int portable = 0;
    int reordered = 0;
    if (!parse(graph_signature, args, nargs, kwnames, arg) ||
        !float32_table_arg(arg[0], "points", false, points, n, d) || !count_arg(arg[1], "k", 1 << 10, k) ||
        !jobs_arg(arg[2], threads) ||
        (arg[3] && !count_arg(arg[3], "seed", INT64_MAX, seed)) ||
        (arg[4] && !count_arg(arg[4], "_part", INT64_MAX, part)) ||
        (arg[5] && (portable = PyObject_IsTrue(arg[5])) < 0) ||
        (arg[6] && (reordered = PyObject_IsTrue(arg[6])) < 0)) {
        return nullptr;
    }
    if (arg[4] && part == 0) {
        PyErr_SetString(PyExc_ValueError, "_part must be at least 1, got 0");
        return nullptr;
    }
    if (!arg[4]) {
        part = n > (int64_t{1} << 22) ? int64_t{1} << 19 : int64_t{1} << 20;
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
        // The lists keep a few more than k: the extra entries carry the
        // candidates the last of the k are found through.  A round samples
        // half as many again as a list holds, new and old alike: wider
        // samples than that cost more distances than the rounds they save.
        // On 10**6 16-dimensional blobs these settings find 96% of the 10
        // nearest.
        width = static_cast<int>(std::max<int64_t>(k + 6, 16));
        const int sample_width = width + width / 2;
        const int leaf_size = std::max(96, 4 * width);
        const int trees = 8;
        const int max_rounds = 12;
        const double delta = 0.01;
        // The points a thread joins between two exchanges of offers: each
        // exchange waits for the slowest thread, and each point more holds
        // its offers in the mailboxes a little longer.
        const int64_t batch = 8192;
        Lists& lists = held.emplace(n, width, threads);
        const BlockDistances block_pairs = block_distances(portable != 0);
        const bool wide = wide_lists(portable != 0);
        // The work runs on a copy of the points in the leaf order of the
        // first tree: near points then sit near in memory, and the joins
        // find most of what they read in cache.  The first tree fills it
        // as it finds its leaves.
        Scratch<float> local(static_cast<std::size_t>(n * d));
        std::vector<std::vector<int32_t>> orders(trees);
        std::vector<std::vector<int64_t>> leaves(trees);
        {
            // The splits near the roots read the points at random, so each
            // costs the cache lines its point lies across.  Rows of 16
            // floats that start off a line, as those of NumPy's large
            // arrays do, lie across two: the trees then read one copy on
            // line boundaries, made for all of them.
            std::optional<Scratch<float>> aligned;
            const float* tree_points = points;
            if (off_lines(points, d)) {
                aligned.emplace(static_cast<std::size_t>(n * d));
                run_threads(threads, [&](int t) {
                    int64_t lo = 0, hi = 0;
                    piece_of(n * d, threads, t, lo, hi);
                    std::memcpy(aligned->get() + lo, points + lo, sizeof(float) * static_cast<std::size_t>(hi - lo));
                });
                tree_points = aligned->get();
            }
            const Sides sides = plane_sides(portable != 0);
            const int tree_threads = std::min(threads, trees);
            run_threads(tree_threads, [&](int t) {
                TreeBuilder builder(tree_points, n, d, leaf_size, sides);
                for (int tree = t; tree < trees; tree += tree_threads) {
                    builder.build(static_cast<uint64_t>(seed) * 0x100000001B3ull + tree, orders[tree],
                                  leaves[tree], tree == 0 ? local.get() : nullptr);
                }
            });
        }
        old_id = std::move(orders[0]);
        orders[0].resize(static_cast<std::size_t>(n));
        std::vector<int32_t> new_id(static_cast<std::size_t>(n));
        run_threads(threads, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, threads, t, lo, hi);
            for (int64_t i = lo; i < hi; ++i) {
                new_id[static_cast<std::size_t>(old_id[static_cast<std::size_t>(i)])] = static_cast<int32_t>(i);
                orders[0][static_cast<std::size_t>(i)] = static_cast<int32_t>(i);
            }
        });
        run_threads(threads, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, threads, t, lo, hi);
            for (int tree = 1; tree < trees; ++tree) {
                for (int64_t i = lo; i < hi; ++i) {
                    int32_t& v = orders[tree][static_cast<std::size_t>(i)];
                    v = new_id[static_cast<std::size_t>(v)];
                }
            }
        });
        for (int tree = 0; tree < trees; ++tree) {
            join_leaves(local.get(), d, orders[tree], leaves[tree], lists, block_pairs, wide, threads);
            std::vector<int32_t>().swap(orders[tree]);
            std::vector<int64_t>().swap(leaves[tree]);
        }
        descend(local.get(), d, lists, sample_width, sample_width, max_rounds, delta * static_cast<double>(n) * width,
                static_cast<uint64_t>(seed), batch, part, threads, block_pairs);
    });
    if (!ok) {
        return nullptr;
    }
    Ref indices = new_matrix(n, static_cast<Py_ssize_t>(k), NPY_INT32);
    Ref distances = new_matrix(n, static_cast<Py_ssize_t>(k), NPY_FLOAT32);
    Ref order = reordered ? new_array(n, NPY_INT32) : Ref{};
    if (!indices || !distances || (reordered && !order)) {
        return nullptr;
    }
    int32_t* ind_out = data_of<int32_t>(indices);
    float* dist_out = data_of<float>(distances);
    if (reordered) {
        std::memcpy(data_of<int32_t>(order), old_id.data(), sizeof(int32_t) * static_cast<std::size_t>(n));
    }
    ok = without_gil([&](Failure&) {
        const Lists& lists = *held;
        // Rows back in the caller's ids, ties in distance by the lower id;
        // reordered, the same rows where the descent kept them, each id
        // named by its row there.
        run_threads(threads, [&](int t) {
            int64_t lo = 0, hi = 0;
            piece_of(n, threads, t, lo, hi);
            // (distance, caller's id, id here): ordered by the first two.
            struct Entry {
                float dist;
                int32_t id;
                int32_t here;
                bool operator<(const Entry& o) const { return dist < o.dist || (dist == o.dist && id < o.id); }
            };
            std::vector<Entry> row(static_cast<std::size_t>(width));
            for (int64_t p = lo; p < hi; ++p) {
                for (int j = 0; j < width; ++j) {
                    const int32_t v = lists.id(p, j);
                    row[static_cast<std::size_t>(j)] = {
                        v >= 0 ? lists.distance(p, j) : infinity,
                        v >= 0 ? old_id[static_cast<std::size_t>(v)] : INT32_MAX, v};
                }
                // The list is in order of distance already: only ties move,
                // and an insertion sort is one pass over a sorted row.
                for (std::size_t j = 1; j < row.size(); ++j) {
                    const auto v = row[j];
                    std::size_t i = j;
                    for (; i > 0 && v < row[i - 1]; --i) {
                        row[i] = row[i - 1];
                    }
                    row[i] = v;
                }
                const int64_t to = reordered ? p : old_id[static_cast<std::size_t>(p)];
                for (int64_t j = 0; j < k; ++j) {
                    const bool have = j < width && row[static_cast<std::size_t>(j)].id != INT32_MAX;
                    const Entry& e = row[static_cast<std::size_t>(have ? j : 0)];
                    ind_out[to * k + j] = !have ? -1 : reordered ? e.here : e.id;
                    dist_out[to * k + j] = have ? std::sqrt(e.dist) : infinity;
                }
            }
        });
    });
    if (!ok) {
        return nullptr;
    }
    if (reordered) {
        return PyTuple_Pack(3, indices.get(), distances.get(), order.get());
    }
    return PyTuple_Pack(2, indices.get(), distances.get());
}

}  // namespace korlith::kernels
