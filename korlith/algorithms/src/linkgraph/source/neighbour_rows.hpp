// What both graph modules say about a neighbour row they cannot follow.
#pragma once

#include "numpy_api.hpp"

#include <cstdint>

namespace korlith::linkgraph {

[[gnu::cold, gnu::noinline]] inline void raise_bad_neighbour(Py_ssize_t node, Py_ssize_t position,
                                                             int64_t entry, Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError,
                 "neighbour row of node %zd holds %lld at position %zd, outside 0..%zd", node,
                 static_cast<long long>(entry), position, n - 1);
}

}  // namespace korlith::linkgraph
