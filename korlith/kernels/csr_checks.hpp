// The checks both CSR kernels run on `indptr` and `indices` before they
// follow a single row.  They run without the interpreter lock and report
// through a Failure.
#pragma once

#include "arguments.hpp"

#include <cstdint>

namespace korlith::kernels {

// indptr starts at 0, never decreases and ends within the `length` entries
// of indices; `used` is where it ends, read once.
template <class IP>
bool check_indptr(const IP* indptr, int64_t n, int64_t length, int64_t& used,
                  Failure& failure) {
    if (indptr[0] != 0) {
        failure.set(PyExc_ValueError, "indptr must start at 0, got %lld",
                    static_cast<long long>(indptr[0]));
        return false;
    }
    for (int64_t i = 0; i < n; ++i) {
        if (indptr[i + 1] < indptr[i]) {
            failure.set(PyExc_ValueError,
                        "indptr must not decrease, but indptr[%lld] is %lld and indptr[%lld] is "
                        "%lld",
                        static_cast<long long>(i), static_cast<long long>(indptr[i]),
                        static_cast<long long>(i + 1), static_cast<long long>(indptr[i + 1]));
            return false;
        }
    }
    used = static_cast<int64_t>(indptr[n]);
    if (used > length) {
        failure.set(PyExc_ValueError, "indptr ends at %lld, past the %lld entries of indices",
                    static_cast<long long>(used), static_cast<long long>(length));
        return false;
    }
    return true;
}

// The parts of check_indptr that a check on threads runs without a message:
// whether indptr starts at 0 and ends, at `used` (indptr[n] as the caller
// read it, once), within `length` entries, and whether rows lo..hi-1 of it
// never decrease (a compare per row, no branch).  On a fault the caller
// runs check_indptr, which names what is wrong.
template <class IP>
bool indptr_ends_within(const IP* indptr, int64_t used, int64_t length) {
    return indptr[0] == 0 && used >= 0 && used <= length;
}
template <class IP>
bool indptr_rises(const IP* indptr, int64_t lo, int64_t hi) {
    bool fine = true;
    for (int64_t i = lo; i < hi; ++i) {
        fine &= indptr[i] <= indptr[i + 1];
    }
    return fine;
}

// check_indptr, and every entry indices[0:indptr[n]] lies in 0..n-1.  This
// says what is wrong with the arrays as given; it does not make them safe
// to trust afterwards, since the caller may change them while the kernel
// runs: each kernel still bounds every entry where it uses one.
template <class IP, class IX>
bool check_csr(const IP* indptr, int64_t n, const IX* indices, int64_t length, Failure& failure) {
    int64_t used = 0;
    if (!check_indptr(indptr, n, length, used, failure)) {
        return false;
    }
    // One unsigned compare per entry also catches every negative id.
    const auto limit = static_cast<uint64_t>(n);
    bool in_range = true;
    for (int64_t j = 0; j < used; ++j) {
        in_range &= static_cast<uint64_t>(static_cast<int64_t>(indices[j])) < limit;
    }
    if (!in_range) {
        for (int64_t j = 0; j < used; ++j) {
            const auto v = static_cast<int64_t>(indices[j]);
            if (v < 0 || v >= n) {
                failure.set(PyExc_ValueError,
                            "indices holds the node index %lld at position %lld, outside 0..%lld",
                            static_cast<long long>(v), static_cast<long long>(j),
                            static_cast<long long>(n - 1));
                return false;
            }
        }
        // The bad entry was put back between the two passes.
        failure.set(PyExc_RuntimeError, "indices changed while it was being checked");
        return false;
    }
    return true;
}

// The CSR arguments every kernel takes: n = len(indptr) - 1.
struct Csr {
    Ids indptr;
    Ids indices;
    int64_t n = 0;
};

inline bool csr_args(PyObject* indptr, PyObject* indices, Csr& out) {
    if (!ids_arg(indptr, "indptr", out.indptr) || !ids_arg(indices, "indices", out.indices)) {
        return false;
    }
    if (out.indptr.size == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "indptr must hold at least one entry (n + 1 for n nodes), got 0");
        return false;
    }
    out.n = out.indptr.size - 1;
    if (out.n > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "indptr describes %lld nodes, above the 2**31 - 1 supported",
                     static_cast<long long>(out.n));
        return false;
    }
    return true;
}

// Calls f(indptr, indices) with both arrays typed.
template <class F>
decltype(auto) with_csr(const Csr& csr, F&& f) {
    return with_ids(csr.indptr, [&](auto* indptr) {
        return with_ids(csr.indices, [&](auto* indices) { return f(indptr, indices); });
    });
}

}  // namespace korlith::kernels
