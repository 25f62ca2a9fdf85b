// A permutation of the nodes read from caller memory: checked and copied
// in one pass, with its inverse, so that the kernel never reads the
// caller's array again while another thread may change it.
#pragma once

#include "arguments.hpp"

#include <cstdint>
#include <vector>

namespace korlith::kernels {

// new_id[v] = j for names[j] = v, and `order` the checked copy of names;
// false, with the failure set, when `names` (the argument `name`) is not a
// permutation of 0..n-1.
template <class S>
bool renaming(const S* names, int64_t n, const char* name, std::vector<int32_t>& order,
              std::vector<int32_t>& new_id, Failure& failure) {
    order.resize(static_cast<std::size_t>(n));
    new_id.assign(static_cast<std::size_t>(n), -1);
    for (int64_t j = 0; j < n; ++j) {
        const auto v = static_cast<int64_t>(names[j]);
        if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(n)) {
            failure.set(PyExc_ValueError, "%s holds the node index %lld, outside 0..%lld", name,
                        static_cast<long long>(v), static_cast<long long>(n - 1));
            return false;
        }
        if (new_id[static_cast<std::size_t>(v)] >= 0) {
            failure.set(PyExc_ValueError, "%s holds the node %lld twice, at positions %d "
                        "and %lld", name, static_cast<long long>(v),
                        new_id[static_cast<std::size_t>(v)], static_cast<long long>(j));
            return false;
        }
        new_id[static_cast<std::size_t>(v)] = static_cast<int32_t>(j);
        order[static_cast<std::size_t>(j)] = static_cast<int32_t>(v);
    }
    return true;
}

}  // namespace korlith::kernels
