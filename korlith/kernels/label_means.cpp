// label_means: per label, the row count, the column sums and the means of a
// float64 matrix, the means byte for byte as np.mean gives them.
//
// In Python terms:
//
//     def label_means(points, labels):
//         keys = np.unique(labels[labels != -1])
//         rows = [points[labels == k] for k in keys]
//         counts = [len(r) for r in rows]
//         means = [r.mean(axis=0) for r in rows]
//         sums = [m * c for m, c in zip(means, counts)]   # before the division
//         return keys, counts, sums, means
//
// The sums are added as np.mean adds them (label_means.hpp, shared with
// cluster_refine's centroid tables), so `sums / counts[:, None]` is `means`
// to the last bit, and a table made here is the one cluster_refine makes.
#include "arguments.hpp"
#include "kernels.hpp"
#include "label_means.hpp"

#include <cstdint>
#include <cstring>

namespace korlith::kernels {

namespace {

const char* const names[] = {"points", "labels"};
const Signature signature{"label_means", names, 2};

}  // namespace

PyObject* label_means(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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
    densegrp::Means tables;
    const bool ok = without_gil([&](Failure& failure) {
        // Another thread may write to `labels` meanwhile: the tables then
        // hold one read or the other, or the call fails, never reads past.
        const densegrp::Rows in{reinterpret_cast<const char*>(points),
                                d * static_cast<Py_ssize_t>(sizeof(double)),
                                rows,
                                d,
                                reinterpret_cast<const char*>(labels),
                                sizeof(int32_t)};
        switch (densegrp::label_means(in, tables)) {
        case densegrp::Tables::made:
            break;
        case densegrp::Tables::no_memory:
            failure.memory();
            break;
        case densegrp::Tables::labels_changed:
            failure.set(PyExc_RuntimeError, "labels changed during the call");
            break;
        }
    });
    if (!ok) {
        return nullptr;
    }
    const auto k = static_cast<Py_ssize_t>(tables.labels.size());
    Ref keys = new_array(k, NPY_INT32);
    Ref counts = new_array(k, NPY_INT64);
    Ref sums = new_matrix(k, d, NPY_FLOAT64);
    Ref means = new_matrix(k, d, NPY_FLOAT64);
    if (!keys || !counts || !sums || !means) {
        return nullptr;
    }
    const auto cells = static_cast<std::size_t>(k * d);
    if (k > 0) {
        std::memcpy(data_of<int32_t>(keys), tables.labels.data(),
                    sizeof(int32_t) * static_cast<std::size_t>(k));
        std::memcpy(data_of<int64_t>(counts), tables.counts.data(),
                    sizeof(int64_t) * static_cast<std::size_t>(k));
    }
    if (cells > 0) {
        std::memcpy(data_of<double>(sums), tables.sums.data(), sizeof(double) * cells);
        std::memcpy(data_of<double>(means), tables.values.data(), sizeof(double) * cells);
    }
    return PyTuple_Pack(4, keys.get(), counts.get(), sums.get(), means.get());
}

}  // namespace korlith::kernels
