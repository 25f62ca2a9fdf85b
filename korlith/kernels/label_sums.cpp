// label_sums: per label, the row count and the column sums of a float64
// matrix, the tables a cluster refinement starts from.
//
// In Python terms:
//
//     def label_sums(points, labels):
//         keys = sorted(set(labels) - {-1})
//         counts = [sum(labels == k) for k in keys]
//         sums = [points[labels == k].sum(axis=0) for k in keys]   # row order
//         return keys, counts, sums
//
// Every sum starts from +0.0 and takes its rows in row order, so the result
// is the same bytes on every run and every machine.
#include "arguments.hpp"
#include "kernels.hpp"
#include "label_index.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korlith::kernels {

namespace {

constexpr int32_t unlabelled = -1;

const char* const names[] = {"points", "labels"};
const Signature signature{"label_sums", names, 2};

}  // namespace

PyObject* label_sums(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[2];
    const double* points = nullptr;
    Py_ssize_t rows = 0;
    Py_ssize_t d = 0;
    int32_t* labels = nullptr;
    Py_ssize_t label_count = 0;
    if (!parse(signature, args, nargs, kwnames, arg) ||
        !matrix_arg(arg[0], "points", points, rows, d) ||
        !int32_arg(arg[1], "labels", false, labels, label_count)) {
        return nullptr;
    }
    if (label_count != rows) {
        PyErr_Format(PyExc_ValueError, "labels has %zd entries, points has %zd rows", label_count,
                     rows);
        return nullptr;
    }
    frame::LabelIndex<int32_t> index;
    std::vector<int32_t> row_key;
    bool ok = without_gil([&](Failure& failure) {
        if (!index.number_ascending(labels, static_cast<std::size_t>(rows), unlabelled)) {
            failure.memory();
            return;
        }
        row_key.resize(static_cast<std::size_t>(rows));
        // The row numbers are the call's own copy: the sums below index by
        // them, whatever happens to `labels` from here on.
        const std::size_t bad = index.number_each(labels, static_cast<std::size_t>(rows),
                                                  unlabelled, row_key.data(), unlabelled);
        if (bad != static_cast<std::size_t>(rows)) {
            failure.set(PyExc_RuntimeError, "labels[%zu] changed while label_sums read it", bad);
        }
    });
    if (!ok) {
        return nullptr;
    }
    const auto k = static_cast<Py_ssize_t>(index.size());
    Ref key_array = new_array(k, NPY_INT32);
    Ref counts = new_array(k, NPY_INT64);
    Ref sums = new_matrix(k, d, NPY_FLOAT64);
    if (!key_array || !counts || !sums) {
        return nullptr;
    }
    int32_t* key_out = data_of<int32_t>(key_array);
    int64_t* count_out = data_of<int64_t>(counts);
    double* sum_out = data_of<double>(sums);
    without_gil([&](Failure&) {
        if (k) {
            std::memcpy(key_out, index.keys(), sizeof(int32_t) * static_cast<std::size_t>(k));
        }
        std::fill(count_out, count_out + k, 0);
        std::fill(sum_out, sum_out + k * d, 0.0);
        for (Py_ssize_t i = 0; i < rows; ++i) {
            const int32_t c = row_key[static_cast<std::size_t>(i)];
            if (c == unlabelled) {
                continue;
            }
            ++count_out[c];
            double* target = sum_out + static_cast<Py_ssize_t>(c) * d;
            const double* row = points + i * d;
            for (Py_ssize_t j = 0; j < d; ++j) {
                target[j] += row[j];
            }
        }
    });
    return PyTuple_Pack(3, key_array.get(), counts.get(), sums.get());
}

}  // namespace korlith::kernels
