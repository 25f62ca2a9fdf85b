// Union-find over an array of parent ids, linking toward the smaller root.
//
// A parent is never larger than its child, so the root of every tree is its
// smallest member: the result names each component by its smallest id
// whatever order the edges come in, and so whatever the thread count.  Finds
// halve the path as they go.
//
// Several threads may link at once.  A root is linked only by a
// compare-and-swap that expects it still to be a root; a thread that loses
// the race finds the new roots and tries again.  A halving write stores an
// ancestor of the node in place of its parent, so two racing halvings both
// leave a valid tree.  Every access in the shared phase goes through
// std::atomic_ref with relaxed order: on the machines we build for that is a
// plain load or store, and joining the threads orders everything after it.
#pragma once

#include "threads.hpp"

#include <atomic>
#include <cstdint>

namespace korlith::kernels {

template <class P>
class Forest {
public:
    explicit Forest(P* parent) noexcept : parent_(parent) {}

    P* data() const noexcept { return parent_; }

    void reset(int64_t begin, int64_t end) noexcept {
        for (int64_t i = begin; i < end; ++i) {
            parent_[i] = static_cast<P>(i);
        }
    }

    P find(P x) noexcept {
        for (;;) {
            const P p = parent_[x];
            if (p == x) {
                return x;
            }
            const P g = parent_[p];
            parent_[x] = g;
            x = g;
        }
    }

    void unite(P a, P b) noexcept {
        a = find(a);
        b = find(b);
        if (a < b) {
            parent_[b] = a;
        } else if (b < a) {
            parent_[a] = b;
        }
    }

    P find_shared(P x) noexcept {
        for (;;) {
            const P p = load(x);
            if (p == x) {
                return x;
            }
            const P g = load(p);
            if (g != p) {
                std::atomic_ref<P>(parent_[x]).store(g, std::memory_order_relaxed);
            }
            x = g;
        }
    }

    void unite_shared(P a, P b) noexcept {
        for (;;) {
            a = find_shared(a);
            b = find_shared(b);
            if (a == b) {
                return;
            }
            if (a < b) {
                const P t = a;
                a = b;
                b = t;
            }
            P expected = a;
            if (std::atomic_ref<P>(parent_[a]).compare_exchange_weak(
                    expected, b, std::memory_order_relaxed)) {
                return;
            }
        }
    }

    // Points every node straight at its root.  In ascending order a node's
    // parent, never larger, is already flat when the node is reached.
    void flatten(int64_t n) noexcept {
        for (int64_t i = 0; i < n; ++i) {
            parent_[i] = parent_[parent_[i]];
        }
    }

    // The same for one piece of the nodes, while other threads flatten
    // theirs; the trees no longer change, so any root found is final.
    void flatten_shared(int64_t begin, int64_t end) noexcept {
        for (int64_t i = begin; i < end; ++i) {
            P r = load(static_cast<P>(i));
            for (P up = load(r); up != r; up = load(r)) {
                r = up;
            }
            std::atomic_ref<P>(parent_[i]).store(r, std::memory_order_relaxed);
        }
    }

private:
    P load(P x) const noexcept {
        return std::atomic_ref<P>(parent_[x]).load(std::memory_order_relaxed);
    }

    P* parent_;
};

}  // namespace korlith::kernels
