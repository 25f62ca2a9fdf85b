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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korlith::kernels {

namespace {

constexpr int32_t unlabelled = -1;

// Ids within this many of the row count number through a table indexed by
// the label itself: one load a row, where a binary search over a few
// hundred keys costs a mispredicted branch at nearly every step.
constexpr int64_t table_slack = 1 << 16;

// keys: the labels other than -1, ascending; number[i]: the index of
// labels[i] among them, or -1.
void number_labels(const int32_t* labels, Py_ssize_t rows, std::vector<int32_t>& keys,
                   int32_t* number) {
    int64_t lo = INT32_MAX;
    int64_t hi = INT32_MIN;
    bool any = false;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        if (labels[i] != unlabelled) {
            lo = std::min<int64_t>(lo, labels[i]);
            hi = std::max<int64_t>(hi, labels[i]);
            any = true;
        }
    }
    if (!any) {
        std::fill(number, number + rows, unlabelled);
        return;
    }
    const int64_t span = hi - lo + 1;
    if (span <= static_cast<int64_t>(rows) + table_slack) {
        std::vector<int32_t> table(static_cast<std::size_t>(span), unlabelled);
        for (Py_ssize_t i = 0; i < rows; ++i) {
            if (labels[i] != unlabelled) {
                table[static_cast<std::size_t>(labels[i] - lo)] = 0;
            }
        }
        for (int64_t v = 0; v < span; ++v) {
            if (table[static_cast<std::size_t>(v)] == 0) {
                table[static_cast<std::size_t>(v)] = static_cast<int32_t>(keys.size());
                keys.push_back(static_cast<int32_t>(lo + v));
            }
        }
        for (Py_ssize_t i = 0; i < rows; ++i) {
            number[i] = labels[i] == unlabelled
                            ? unlabelled
                            : table[static_cast<std::size_t>(labels[i] - lo)];
        }
        return;
    }
    // Spread-out labels: an open-addressing table from label to number, at
    // most half full, so a row costs one or two probes.
    int bits = 4;
    std::vector<int32_t> held;   // per slot: its label, valid where number != -1
    std::vector<int32_t> slot_number;
    auto build = [&](int size_bits) {
        held.assign(std::size_t{1} << size_bits, 0);
        slot_number.assign(std::size_t{1} << size_bits, unlabelled);
        keys.clear();
    };
    const auto slot_of = [&](int32_t x) {
        const std::size_t mask = (std::size_t{1} << bits) - 1;
        auto h = static_cast<std::size_t>((static_cast<uint32_t>(x) * 0x9E3779B1u) >>
                                          (32 - bits));
        while (slot_number[h] != unlabelled && held[h] != x) {
            h = (h + 1) & mask;
        }
        return h;
    };
    build(bits);
    for (Py_ssize_t i = 0; i < rows; ++i) {
        const int32_t x = labels[i];
        if (x == unlabelled) {
            continue;
        }
        std::size_t h = slot_of(x);
        if (slot_number[h] != unlabelled) {
            continue;
        }
        if (2 * (keys.size() + 1) > (std::size_t{1} << bits)) {
            // Grow, and put the labels seen so far back in.
            ++bits;
            std::vector<int32_t> seen(keys);
            build(bits);
            for (const int32_t y : seen) {
                const std::size_t g = slot_of(y);
                held[g] = y;
                slot_number[g] = 0;
                keys.push_back(y);
            }
            h = slot_of(x);
        }
        held[h] = x;
        slot_number[h] = 0;
        keys.push_back(x);
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t c = 0; c < keys.size(); ++c) {
        slot_number[slot_of(keys[c])] = static_cast<int32_t>(c);
    }
    for (Py_ssize_t i = 0; i < rows; ++i) {
        number[i] = labels[i] == unlabelled ? unlabelled : slot_number[slot_of(labels[i])];
    }
}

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
    std::vector<int32_t> keys;
    std::vector<int32_t> row_key;
    bool ok = without_gil([&](Failure&) {
        row_key.resize(static_cast<std::size_t>(rows));
        number_labels(labels, rows, keys, row_key.data());
    });
    if (!ok) {
        return nullptr;
    }
    const auto k = static_cast<Py_ssize_t>(keys.size());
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
            std::memcpy(key_out, keys.data(), sizeof(int32_t) * static_cast<std::size_t>(k));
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
