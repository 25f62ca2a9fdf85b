// float32_copy: a float64 (n, d) table as a new float32 one, on several
// threads.
//
// In Python terms:
//
//     def float32_copy(values, n_jobs=1):
//         return values.astype(np.float32)
//
// the same bits (each value rounded to nearest, ties to even, as NumPy
// casts), and why a kernel of its own: the approximate search copies its
// samples to float32 first, and at 10**6 x 16 NumPy's one-threaded cast
// spends most of its time faulting in the fresh pages of the result, which
// threads do side by side.
#include "arguments.hpp"
#include "kernels.hpp"
#include "threads.hpp"

namespace korlith::kernels {

namespace {

const char* const names[] = {"values", "n_jobs"};
const Signature signature{"float32_copy", names, 1};

}  // namespace

PyObject* float32_copy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[2];
    const double* values = nullptr;
    Py_ssize_t rows = 0, columns = 0;
    int threads = 1;
    if (!parse(signature, args, nargs, kwnames, arg) ||
        !matrix_arg(arg[0], "values", values, rows, columns) || !jobs_arg(arg[1], threads)) {
        return nullptr;
    }
    Ref result = new_matrix(rows, columns, NPY_FLOAT32);
    if (!result) {
        return nullptr;
    }
    float* to = data_of<float>(result);
    const int64_t count = static_cast<int64_t>(rows) * columns;
    without_gil([&](Failure&) {
        const int pieces = threads_for(count, thresholds.now().nodes_per_thread, threads);
        run_threads(pieces, [&](int t) {
            int64_t begin = 0, end = 0;
            piece_of(count, pieces, t, begin, end);
            for (int64_t i = begin; i < end; ++i) {
                to[i] = static_cast<float>(values[i]);
            }
        });
    });
    return result.release();
}

}  // namespace korlith::kernels
