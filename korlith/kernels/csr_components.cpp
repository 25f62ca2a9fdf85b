// csr_components: connected components of a CSR graph by breadth-first
// search, numbered and ordered exactly as find_connected_components gives
// them, with no interpreter object per node.
//
// In Python terms:
//
//     def csr_components(indptr, indices, labelled=None):
//         component_of = [-1] * n; order = []; starts = []; has_label = []
//         for v in range(n):
//             if component_of[v] != -1:
//                 continue
//             starts.append(len(order)); head = len(order)
//             order.append(v); component_of[v] = len(starts) - 1
//             while head < len(order):
//                 node = order[head]; head += 1
//                 for u in indices[indptr[node]:indptr[node + 1]]:
//                     if component_of[u] == -1:
//                         component_of[u] = len(starts) - 1; order.append(u)
//             has_label.append(any(labelled[order[starts[-1]:]]))
//         starts.append(n)
//         return component_of, order, starts, has_label
//
// The rows are followed as given, so on rows that are not symmetric a
// component is what its lowest node reaches that no earlier one took.  The
// result's `order` array is itself the queue of every search in turn, and
// `component_of` doubles as the visited marks, so the search needs no memory
// of its own beyond the list of component starts.
#include "arguments.hpp"
#include "csr_checks.hpp"
#include "kernels.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace korlith::kernels {

namespace {

constexpr int32_t unvisited = -1;

struct Found {
    std::vector<int64_t> starts;
    std::vector<uint8_t> has_label;
};

// False when a row bound or an entry was found out of range: the arrays
// were checked before the search, so they changed during it (another
// thread wrote them).  Every bound and entry is read once and checked
// there, so nothing is read or written outside the arrays whatever they
// hold; `order` never overflows, since a node joins it only when it is
// first marked in component_of, which is ours.
template <class IP, class IX>
bool search(const IP* indptr, const IX* indices, int64_t n, int64_t length,
            const uint8_t* labelled, int32_t* component_of, int64_t* order, Found& found) {
    std::fill(component_of, component_of + n, unvisited);
    const auto limit = static_cast<uint64_t>(n);
    int64_t tail = 0;
    int32_t component = 0;
    for (int64_t v = 0; v < n; ++v) {
        if (component_of[v] != unvisited) {
            continue;
        }
        found.starts.push_back(tail);
        int64_t head = tail;
        order[tail++] = v;
        component_of[v] = component;
        bool flag = labelled && labelled[v];
        while (head < tail) {
            const int64_t node = order[head++];
            // The row after next: its bounds are a scattered load.
            if (head + 1 < tail) {
                __builtin_prefetch(indptr + order[head + 1]);
            }
            const auto begin = static_cast<int64_t>(indptr[node]);
            const auto end = static_cast<int64_t>(indptr[node + 1]);
            if (begin < 0 || end > length) [[unlikely]] {
                return false;
            }
            for (int64_t j = begin; j < end; ++j) {
                const auto u = static_cast<int64_t>(indices[j]);
                if (static_cast<uint64_t>(u) >= limit) [[unlikely]] {
                    return false;
                }
                if (component_of[u] == unvisited) {
                    component_of[u] = component;
                    order[tail++] = u;
                    flag = flag || (labelled && labelled[u]);
                }
            }
        }
        found.has_label.push_back(flag);
        ++component;
    }
    found.starts.push_back(tail);
    return true;
}

const char* const names[] = {"indptr", "indices", "labelled"};
const Signature signature{"csr_components", names, 2};

}  // namespace

PyObject* csr_components(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[3];
    Csr csr;
    if (!parse(signature, args, nargs, kwnames, arg) || !csr_args(arg[0], arg[1], csr)) {
        return nullptr;
    }
    const int64_t n = csr.n;
    const uint8_t* labelled = nullptr;
    if (!optional_mask_arg(arg[2], "labelled", n, labelled)) {
        return nullptr;
    }
    Ref component_of = new_array(n, NPY_INT32);
    Ref order = new_array(n, NPY_INT64);
    if (!component_of || !order) {
        return nullptr;
    }
    Found found;
    const bool ok = without_gil([&](Failure& failure) {
        with_csr(csr, [&](auto* indptr, auto* indices) {
            // The search checks every entry where it reads it, and every
            // entry is read once; only a failure needs the full check, to
            // say what is wrong (or that the arrays changed meanwhile).
            int64_t used = 0;
            if (check_indptr(indptr, n, csr.indices.size, used, failure) &&
                !search(indptr, indices, n, csr.indices.size, labelled,
                        data_of<int32_t>(component_of), data_of<int64_t>(order), found) &&
                check_csr(indptr, n, indices, csr.indices.size, failure)) {
                failure.set(PyExc_RuntimeError,
                            "indptr or indices changed while csr_components read them");
            }
        });
    });
    if (!ok) {
        return nullptr;
    }
    const auto count = static_cast<Py_ssize_t>(found.has_label.size());
    Ref starts = new_array(count + 1, NPY_INT64);
    Ref has_label = new_array(count, NPY_BOOL);
    if (!starts || !has_label) {
        return nullptr;
    }
    std::memcpy(data_of<int64_t>(starts), found.starts.data(), sizeof(int64_t) * (count + 1));
    if (count) {
        std::memcpy(data_of<uint8_t>(has_label), found.has_label.data(), count);
    }
    return PyTuple_Pack(4, component_of.get(), order.get(), starts.get(), has_label.get());
}

}  // namespace korlith::kernels
