// The union-find forest of an edge list, shared by the functions that take
// edges: `edge_components` returns it, `contract_edges` reads it.
#pragma once

#include "arguments.hpp"

#include <cstdint>

namespace korlith::kernels {

// Fills parent[0..n) with the smallest id of each node's component, linking
// the m edges of `ends` on up to `threads` threads, and looks for Ctrl-C
// between runs of a few million edges.  Each id is checked where it is
// read, so `ends` may change during the call (the forest is then of some
// mix of the old and new edges, but nothing is written outside parent).
//
// False when an id lies outside 0..n-1, `outside` then holding the first
// such id in array order, or when a signal handler raised, `failure` then
// holding its exception.  Call it from the thread that entered without_gil.
template <class P>
bool edge_forest(const Ids& ends, int64_t m, int64_t n, P* parent, int threads, Failure& failure,
                 int64_t& outside);

}  // namespace korlith::kernels
