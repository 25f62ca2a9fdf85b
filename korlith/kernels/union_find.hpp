// Union-find over an array of parent ids, linking toward the smaller root.
//
// Invariants, kept by every function below, serial or shared:
//
//   (1) Ids fall along parent links: parent[x] <= x for every x.  So the
//       root of every tree is its smallest member, and the result names
//       each component by its smallest id whatever order the edges come
//       in, and so whatever the thread count.
//   (2) A node that is not a root never becomes one again: nothing ever
//       stores x into parent[x] after reset().
//   (3) Only a root is linked, and only under a smaller root.  In the
//       shared phase that is a compare-and-swap of parent[a] that expects
//       a (a root); if another thread linked a first, the CAS fails and
//       the thread finds the new roots and tries again.
//   (4) A path-halving write stores into a non-root x an ancestor of x.
//       It keeps (1), cannot undo a link (by (2) and (3), links only
//       write roots, halvings only non-roots), and two racing halvings
//       both leave some ancestor, so every tree stays a tree of the same
//       nodes.
//
// Every access in the shared phase goes through std::atomic_ref with
// relaxed order: on the machines we build for that is a plain load or
// store, and joining the threads orders everything after it.  The ids
// given to unite() have been checked to lie in 0..n-1 by the caller; the
// forest reads no other memory than its own array.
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

    // The root of x, halving the path: each node passed points at its
    // grandparent afterwards (invariant 4).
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

    // Links the larger root under the smaller (invariants 1 and 3).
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
            // x is no root (p != x), so by (2) only halvings write it.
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
            // a was a root when found; it is linked only if it still is
            // one, so no link is ever overwritten (invariant 3).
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
