// csr_walk_step: one step of a random walk absorbed at the labelled nodes,
// over a CSR matrix of step chances, on a (nodes, classes) table of mass.
//
// In Python terms:
//
//     def csr_walk_step(indptr, indices, shares, mass, seeded, out, n_jobs=1):
//         for i in range(n):
//             if seeded[i]:
//                 out[i] = mass[i]                     # a labelled node stops walks
//             else:
//                 out[i] = sum(shares[j] * mass[indices[j]]
//                              for j in range(indptr[i], indptr[i + 1]))
//
// which is SciPy's `shares @ mass` with the labelled rows held, without the
// temporary it allocates, in float32 with float32 sums in row order, and on
// `n_jobs` threads: each thread writes its own rows of `out` and only reads
// `mass`, so the rows need no lock and the result does not depend on the
// thread count.
//
// The caller's arrays may change while the lock is released: every id and
// row bound is checked where it is read, and a bad one ends the step with a
// ValueError (the rows written so far stay).  That is the only check of the
// graph: its one caller hands over a canonical CSR matrix it built itself.
#include "arguments.hpp"
#include "csr_checks.hpp"
#include "kernels.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace korlith::kernels {

namespace {

// How many row entries ahead a step asks for the mass it will read.
constexpr int64_t read_ahead = 16;

// Rows begin..end of one step; false at the first id or bound out of range.
template <class IP, class IX, class W>
bool step_rows(const IP* indptr, const IX* indices, int64_t length, const W* shares,
               const float* mass, const uint8_t* seeded, float* out, int64_t n, int64_t classes,
               int64_t begin, int64_t end) {
    const auto limit = static_cast<uint64_t>(n);
    for (int64_t i = begin; i < end; ++i) {
        float* row = out + i * classes;
        if (seeded[i]) {
            std::memcpy(row, mass + i * classes, sizeof(float) * static_cast<std::size_t>(classes));
            continue;
        }
        std::fill(row, row + classes, 0.0f);
        const auto first = static_cast<int64_t>(indptr[i]);
        const auto last = static_cast<int64_t>(indptr[i + 1]);
        if (first < 0 || first > last || last > length) {
            return false;
        }
        for (int64_t j = first; j < last; ++j) {
            const auto u = static_cast<int64_t>(indices[j]);
            if (static_cast<uint64_t>(u) >= limit) {
                return false;
            }
            // The rows of mass read are scattered over the whole table: ask
            // for one a few entries ahead, so that the misses overlap.
            if (j + read_ahead < length) {
                const auto ahead = static_cast<int64_t>(indices[j + read_ahead]);
                if (static_cast<uint64_t>(ahead) < limit) {
                    __builtin_prefetch(mass + ahead * classes);
                    __builtin_prefetch(mass + ahead * classes + classes - 1);
                }
            }
            const auto share = static_cast<float>(shares[j]);
            const float* from = mass + u * classes;
            for (int64_t c = 0; c < classes; ++c) {
                row[c] += share * from[c];
            }
        }
    }
    return true;
}

const char* const names[] = {"indptr", "indices", "shares", "mass", "seeded", "out", "n_jobs"};
const Signature signature{"csr_walk_step", names, 6};

}  // namespace

PyObject* csr_walk_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[7];
    Csr csr;
    const void* shares = nullptr;
    Py_ssize_t share_count = 0;
    int share_width = 4;
    float* mass = nullptr;
    float* out = nullptr;
    Py_ssize_t rows = 0, classes = 0, out_rows = 0, out_classes = 0;
    int threads = 1;
    if (!parse(signature, args, nargs, kwnames, arg) || !csr_args(arg[0], arg[1], csr) ||
        !reals_arg(arg[2], "shares", shares, share_count, share_width) ||
        !float32_table_arg(arg[3], "mass", false, mass, rows, classes) ||
        !float32_table_arg(arg[5], "out", true, out, out_rows, out_classes) ||
        !jobs_arg(arg[6], threads)) {
        return nullptr;
    }
    const int64_t n = csr.n;
    if (rows != n || out_rows != n || out_classes != classes) {
        PyErr_Format(PyExc_ValueError,
                     "mass and out must both have shape (%lld, classes) for %lld nodes, got "
                     "(%zd, %zd) and (%zd, %zd)",
                     static_cast<long long>(n), static_cast<long long>(n), rows, classes,
                     out_rows, out_classes);
        return nullptr;
    }
    if (mass == out) {
        PyErr_SetString(PyExc_ValueError, "out must not be mass: a step reads all of mass");
        return nullptr;
    }
    const uint8_t* seeded = nullptr;
    if (!mask_arg(arg[4], "seeded", n, seeded)) {
        return nullptr;
    }
    const bool ok = without_gil([&](Failure& failure) {
        with_csr(csr, [&](auto* indptr, auto* indices) {
            const auto used = static_cast<int64_t>(indptr[n]);
            if (used < 0 || used > csr.indices.size || share_count < used) {
                failure.set(PyExc_ValueError,
                            "indptr ends at %lld, past the %lld entries of indices or the "
                            "%lld of shares",
                            static_cast<long long>(used),
                            static_cast<long long>(csr.indices.size),
                            static_cast<long long>(share_count));
                return;
            }
            const int64_t length = std::min<int64_t>(csr.indices.size, share_count);
            const int pieces = threads_for(used, thresholds.now().edges_per_thread, threads);
            std::atomic<bool> bad{false};
            with_reals(shares, share_width, [&](auto* w) {
                run_threads(pieces, [&](int t) {
                    int64_t begin = 0, end = 0;
                    piece_of(n, pieces, t, begin, end);
                    if (!step_rows(indptr, indices, length, w, mass, seeded, out, n, classes,
                                   begin, end)) {
                        bad.store(true, std::memory_order_relaxed);
                    }
                });
            });
            if (bad.load()) {
                failure.set(PyExc_ValueError,
                            "indptr or indices hold a row or a node index outside the graph "
                            "of %lld nodes (or changed during the call)",
                            static_cast<long long>(n));
            }
        });
    });
    if (!ok) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace korlith::kernels
