// The union-find forest of an edge list, shared by the functions that take
// edges: `edge_components` returns it, `contract_edges` reads it.
#pragma once

#include "arguments.hpp"

#include <cstdint>

namespace korlith::kernels {

// Fills parent[0..n) with the smallest id of each node's component, linking
// the m edges of `ends` on `threads` threads.  False, with nothing written
// outside parent, when an id lies outside 0..n-1.
template <class P>
bool edge_forest(const Ids& ends, int64_t m, int64_t n, P* parent, int threads);

// The first id of `ends`, in array order, outside 0..n-1.
int64_t first_outside(const Ids& ends, int64_t n);

}  // namespace korlith::kernels
