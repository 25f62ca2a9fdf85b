// csr_weak_components: connected components of a CSR matrix in which every
// stored entry links its row and its column both ways, whatever the matrix's
// symmetry: a directed graph's weak components.
//
// In Python terms:
//
//     def csr_weak_components(indptr, indices, labelled=None, n_jobs=1):
//         parent = list(range(n))
//         for i in range(n):
//             for u in indices[indptr[i]:indptr[i + 1]]:   # checked
//                 link(find(i), find(u))   # the larger root under the smaller
//         component_of = []; count = 0
//         for i in range(n):               # parent[i] <= i, already numbered
//             if parent[i] == i:
//                 component_of.append(count); count += 1
//             else:
//                 component_of.append(component_of[parent[i]])
//         has_label = [any(labelled[v] for v in range(n) if component_of[v] == c)
//                      for c in range(count)]
//         return component_of, has_label
//
// A union-find reads each stored entry once and in memory order, where a
// search of the rows would also need their transpose.  The forest lives in
// the result array: since a parent is never larger than its child, one
// ascending pass replaces every parent by its component's number in place,
// numbering the components by their smallest node.
//
// Every id and every row bound is read from the caller's memory once, into a
// local, and checked there before it is used: with the lock released another
// thread may change the arrays, which may then give a wrong answer but never
// a read or a write outside them.
#include "arguments.hpp"
#include "csr_checks.hpp"
#include "kernels.hpp"
#include "threads.hpp"
#include "union_find.hpp"

#include <algorithm>
#include <vector>

namespace korlith::kernels {

namespace {

// How many entries ahead the loop asks for the parents it will need.
constexpr int64_t ahead = 12;
// Rows a thread links between two looks at whether to stop.
constexpr int64_t rows_per_step = int64_t{1} << 12;

// Where a row bound or an entry failed its check, to word the error once the
// threads are done.
struct Fault {
    int64_t row = -1;        // the row whose end bound is wrong, or
    int64_t position = -1;   // the entry that names a node outside 0..n-1
    int64_t value = 0;
    int64_t previous = 0;
};

// Links rows [first, last).  True when every bound and id was in range,
// `linked` then holding the number of entries the rows hold.
template <bool shared, class IP, class IX>
bool link_rows(Forest<int32_t>& forest, const IP* indptr, const IX* indices, int64_t length,
               int64_t n, int64_t first, int64_t last, Fault& fault, int64_t& linked) {
    int32_t* parent = forest.data();
    const auto limit = static_cast<uint64_t>(n);
    auto lo = static_cast<int64_t>(indptr[first]);
    if (lo < 0 || lo > length) {
        fault.row = first - 1;
        fault.value = lo;
        fault.previous = first > 0 ? static_cast<int64_t>(indptr[first - 1]) : 0;
        return false;
    }
    const int64_t start = lo;
    for (int64_t i = first; i < last; ++i) {
        const auto hi = static_cast<int64_t>(indptr[i + 1]);
        if (hi < lo || hi > length) {
            fault.row = i;
            fault.value = hi;
            fault.previous = lo;
            return false;
        }
        const auto node = static_cast<int32_t>(i);
        int32_t root = shared ? node : forest.find(node);
        for (int64_t j = lo; j < hi; ++j) {
            // Across row ends too: rows of a neighbour graph are short.
            if (j + ahead < length) {
                const auto p = static_cast<uint64_t>(static_cast<int64_t>(indices[j + ahead]));
                __builtin_prefetch(parent + (p < limit ? p : 0), 1);
            }
            const auto u = static_cast<uint64_t>(static_cast<int64_t>(indices[j]));
            if (u >= limit) [[unlikely]] {
                fault.position = j;
                fault.value = static_cast<int64_t>(u);
                return false;
            }
            if constexpr (shared) {
                forest.unite_shared(node, static_cast<int32_t>(u));
            } else {
                // The row's own root is kept between its entries: only a
                // link below it can change it, and that link is made here.
                const int32_t other = forest.find(static_cast<int32_t>(u));
                if (other < root) {
                    parent[root] = other;
                    root = other;
                } else if (root < other) {
                    parent[other] = root;
                }
            }
        }
        lo = hi;
    }
    linked = lo - start;
    return true;
}

// Links every row on `threads` threads, each taking one piece of the rows,
// and looks for Ctrl-C about every `every` entries (run_in_steps).  False
// when a bound or an id was out of range (`faults[0]` then says where, the
// first in array order) or a handler raised (`failure` holds it).
template <class IP, class IX>
bool link_all(Forest<int32_t>& forest, const IP* indptr, const IX* indices, int64_t length,
              int64_t n, int threads, int64_t every, std::vector<Fault>& faults,
              Failure& failure) {
    std::vector<uint8_t> good(static_cast<std::size_t>(threads), 1);
    run_in_steps(
        threads, n, rows_per_step, every,
        [&](int t, int64_t begin, int64_t end) -> int64_t {
            const auto at = static_cast<std::size_t>(t);
            int64_t entries = 0;
            const bool linked =
                threads == 1 ? link_rows<false>(forest, indptr, indices, length, n, begin, end,
                                                faults[at], entries)
                             : link_rows<true>(forest, indptr, indices, length, n, begin, end,
                                               faults[at], entries);
            if (!linked) {
                good[at] = 0;
                return -1;
            }
            return entries;
        },
        [&] { return failure.interrupted(); });
    if (failure.failed()) {
        return false;
    }
    for (int t = 0; t < threads; ++t) {
        if (!good[static_cast<std::size_t>(t)]) {
            faults[0] = faults[static_cast<std::size_t>(t)];
            return false;
        }
    }
    return true;
}

// Replaces each parent by its component's number and returns the count.
int32_t number_components(int32_t* parent, int64_t n) {
    int32_t count = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int32_t p = parent[i];
        parent[i] = p == static_cast<int32_t>(i) ? count++ : parent[p];
    }
    return count;
}

void set_fault(const Fault& fault, int64_t n, Failure& failure) {
    if (fault.position >= 0) {
        failure.set(PyExc_ValueError,
                    "indices holds the node index %lld at position %lld, outside 0..%lld",
                    static_cast<long long>(fault.value), static_cast<long long>(fault.position),
                    static_cast<long long>(n - 1));
    } else if (fault.row < 0) {
        failure.set(PyExc_ValueError, "indptr must start at 0, got %lld",
                    static_cast<long long>(fault.value));
    } else if (fault.value < fault.previous) {
        failure.set(PyExc_ValueError,
                    "indptr must not decrease, but indptr[%lld] is %lld and indptr[%lld] is %lld",
                    static_cast<long long>(fault.row), static_cast<long long>(fault.previous),
                    static_cast<long long>(fault.row + 1), static_cast<long long>(fault.value));
    } else {
        failure.set(PyExc_ValueError, "indptr[%lld] is %lld, past the end of indices",
                    static_cast<long long>(fault.row + 1), static_cast<long long>(fault.value));
    }
}

const char* const names[] = {"indptr", "indices", "labelled", "n_jobs"};
const Signature signature{"csr_weak_components", names, 2};

}  // namespace

PyObject* csr_weak_components(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    PyObject* arg[4];
    Csr csr;
    int threads = 1;
    if (!parse(signature, args, nargs, kwnames, arg) || !csr_args(arg[0], arg[1], csr) ||
        !jobs_arg(arg[3], threads)) {
        return nullptr;
    }
    const int64_t n = csr.n;
    const uint8_t* labelled = nullptr;
    if (!optional_mask_arg(arg[2], "labelled", n, labelled)) {
        return nullptr;
    }
    Ref component_of = new_array(n, NPY_INT32);
    if (!component_of) {
        return nullptr;
    }
    int32_t* parent = data_of<int32_t>(component_of);
    const int64_t length = csr.indices.size;
    int32_t count = 0;
    bool ok = without_gil([&](Failure& failure) {
        const Thresholds::Values limits = thresholds.now();
        Forest<int32_t> forest(parent);
        forest.reset(0, n);
        // The first bound is checked apart: each piece starts from the bound
        // the piece before it ends at, so a piece never checks it as an end.
        const auto first = with_ids(csr.indptr, [](auto* p) { return static_cast<int64_t>(p[0]); });
        if (first != 0) {
            failure.set(PyExc_ValueError, "indptr must start at 0, got %lld",
                        static_cast<long long>(first));
            return;
        }
        const int pieces = threads_for(length, limits.edges_per_thread, threads);
        std::vector<Fault> faults(static_cast<std::size_t>(pieces));
        const bool linked = with_csr(csr, [&](auto* indptr, auto* indices) {
            return link_all(forest, indptr, indices, length, n, pieces,
                            limits.edges_between_checks, faults, failure);
        });
        if (!linked) {
            if (!failure.failed()) {
                set_fault(faults[0], n, failure);
            }
            return;
        }
        count = number_components(parent, n);
    });
    if (!ok) {
        return nullptr;
    }
    Ref has_label = new_array(count, NPY_BOOL);
    if (!has_label) {
        return nullptr;
    }
    uint8_t* flags = data_of<uint8_t>(has_label);
    ok = without_gil([&](Failure&) {
        std::fill(flags, flags + count, uint8_t{0});
        if (labelled) {
            // The numbers are this call's own, so they index safely.
            for (int64_t i = 0; i < n; ++i) {
                flags[parent[i]] |= static_cast<uint8_t>(labelled[i] != 0);
            }
        }
    });
    if (!ok) {
        return nullptr;
    }
    return PyTuple_Pack(2, component_of.get(), has_label.get());
}

}  // namespace korlith::kernels
