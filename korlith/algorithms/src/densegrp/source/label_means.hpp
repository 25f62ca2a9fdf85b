// Per-label row counts, column sums and means of a float64 matrix, added
// the way np.mean adds them, in one pass over the rows.
//
//     keys = np.unique(labels[labels != -1])
//     means = [points[labels == k].mean(axis=0) for k in keys]
//
// np.mean over axis 0 is `np.add.reduce` started from the identity 0.0, then
// one `true_divide` by the row count:
//   - with two or more columns the reduction walks the selected block row by
//     row, so each column is a plain running sum in row order;
//   - with one column the block is a single run, which NumPy adds pairwise
//     (`PairwiseSum` below).
// That is how NumPy 2 was measured to sum; tests/test_refine_tables.py holds
// both ways to the same bytes, so a NumPy that sums otherwise shows up there.
//
// Pure C++: it touches no interpreter object and may run without the
// interpreter lock.  cluster_refine builds its centroid tables on it
// (centroid_table.hpp), and korlith._kernels offers it as `label_means`.
#pragma once

#include "label_index.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace korlith::densegrp {

// NumPy's pairwise summation of a run of n values, fed one value at a time.
// A run longer than 128 splits at half its length rounded down to a multiple
// of 8 and adds the two halves' sums; a run of 8 to 128 adds into 8
// interleaved partial sums, combines them as ((0+1)+(2+3))+((4+5)+(6+7)) and
// adds the last n % 8 values on; a shorter run adds from 0.0.  The halves
// still open are kept in `frames_for(n)` frames that the caller provides.
class PairwiseSum {
public:
    struct Frame {
        int64_t right;
        double left;
        bool left_done;
    };

    // An upper bound on the open halves: a split leaves at most n / 2 + 8.
    static std::size_t frames_for(int64_t n) {
        std::size_t depth = 0;
        for (; n > 128; n = n / 2 + 8) {
            ++depth;
        }
        return depth;
    }

    void start(int64_t n, Frame* frames) {
        stack_ = frames;
        depth_ = 0;
        descend(n);
    }

    // Adds the next value; true once the n-th has been added (see `total`).
    bool add(double x) {
        const int64_t m = leaf_;
        const int64_t q = at_++;
        if (m < 8) {
            res_ += x;
        } else if (q < 8) {
            r_[q] = x;
        } else if (q < m - m % 8) {
            r_[q % 8] += x;
        } else {
            res_ += x;
        }
        if (m >= 8 && at_ == m - m % 8) {
            res_ = ((r_[0] + r_[1]) + (r_[2] + r_[3])) + ((r_[4] + r_[5]) + (r_[6] + r_[7]));
        }
        if (at_ < m) {
            return false;
        }
        double v = res_;
        while (depth_ > 0) {
            Frame& f = stack_[depth_ - 1];
            if (!f.left_done) {
                f.left = v;
                f.left_done = true;
                descend(f.right);
                return false;
            }
            v = f.left + v;
            --depth_;
        }
        res_ = v;
        return true;
    }

    double total() const { return res_; }

private:
    void descend(int64_t n) {
        while (n > 128) {
            int64_t half = n / 2;
            half -= half % 8;
            stack_[depth_++] = {n - half, 0.0, false};
            n = half;
        }
        leaf_ = n;
        at_ = 0;
        res_ = 0.0;
    }

    Frame* stack_ = nullptr;
    std::size_t depth_ = 0;
    int64_t leaf_ = 0;
    int64_t at_ = 0;
    double r_[8] = {};
    double res_ = 0.0;
};

// The rows and labels a table is built from.  Row i starts at
// `rows + i * row_stride`; its label is at `labels + i * label_stride`.
// Neither needs to be aligned.
struct Rows {
    const char* rows;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t n;
    std::ptrdiff_t d;
    const char* labels;
    std::ptrdiff_t label_stride;

    int32_t label(std::ptrdiff_t i) const {
        int32_t v;
        std::memcpy(&v, labels + i * label_stride, sizeof v);
        return v;
    }
    double value(std::ptrdiff_t i, std::ptrdiff_t j) const {
        double v;
        std::memcpy(&v, rows + i * row_stride + j * static_cast<std::ptrdiff_t>(sizeof(double)),
                    sizeof v);
        return v;
    }
};

// Per label other than -1, in ascending label order: its row count, its d
// column sums and its d means (row-major, k by d).
struct Means {
    std::vector<int32_t> labels;
    std::vector<int64_t> counts;
    std::vector<double> sums;
    std::vector<double> values;
};

// How making the tables ended.
enum class Tables { made, no_memory, labels_changed };

namespace detail {

using Index = frame::LabelIndex<int32_t>;

// The caller's labels as a plain run of int32, which the index takes:
// strided or unaligned ones are copied into `copy` first.
inline const int32_t* plain_labels(const Rows& in, std::vector<int32_t>& copy) {
    if (in.label_stride == static_cast<std::ptrdiff_t>(sizeof(int32_t)) &&
        reinterpret_cast<uintptr_t>(in.labels) % alignof(int32_t) == 0) {
        return reinterpret_cast<const int32_t*>(in.labels);
    }
    copy.resize(static_cast<std::size_t>(in.n));
    for (std::ptrdiff_t i = 0; i < in.n; ++i) {
        copy[static_cast<std::size_t>(i)] = in.label(i);
    }
    return copy.data();
}

// Labels whose range a table indexed by the label covers while it stays in
// a core's cache (1 MiB).  Beyond it the index would still take a table
// (the range is small beside the rows), but its lookups would miss the
// cache on nearly every row, where a hash of the labels there are does not.
inline constexpr int64_t direct_range = int64_t{1} << 18;

// Labels spread over a wide range: each row numbered by one hash lookup as
// it is met, then the numbers put in ascending label order.  The sums then
// go by `number`, which was read from the labels once.  False when memory
// ran out.
inline bool number_spread(const int32_t* labels, std::size_t n, Index& index,
                          std::vector<int32_t>& number) {
    number.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int32_t label = labels[i];
        if (label == -1) {
            number[i] = -1;
            continue;
        }
        // Looked up first: a label is new only k times in n.
        int32_t c = index.find(label);
        if (c == Index::absent) [[unlikely]] {
            c = index.insert(label);
            if (c == Index::absent) {
                return false;
            }
        }
        number[i] = c;
    }
    const auto k = static_cast<std::size_t>(index.size());
    std::vector<int32_t> met(index.keys(), index.keys() + k);
    if (!index.sort()) {
        return false;
    }
    std::vector<int32_t> ascending(k);
    for (std::size_t c = 0; c < k; ++c) {
        ascending[c] = index.find(met[c]);
    }
    for (int32_t& c : number) {
        if (c >= 0) {
            c = ascending[static_cast<std::size_t>(c)];
        }
    }
    return true;
}

// Whether the labels span more than `direct_range`.
inline bool spread_out(const int32_t* labels, std::size_t n) {
    int32_t lo = INT32_MAX;
    int32_t hi = INT32_MIN;
    for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] != -1) {
            lo = std::min(lo, labels[i]);
            hi = std::max(hi, labels[i]);
        }
    }
    return lo <= hi && int64_t{hi} - lo >= direct_range;
}

// With two or more columns, summed by per-row numbers.
inline void running_sums_by_number(const Rows& in, const std::vector<int32_t>& number,
                                   Means& out) {
    const auto width = static_cast<std::size_t>(in.d);
    for (std::ptrdiff_t i = 0; i < in.n; ++i) {
        const int32_t c = number[static_cast<std::size_t>(i)];
        if (c < 0) {
            continue;
        }
        const auto at = static_cast<std::size_t>(c);
        ++out.counts[at];
        double* sums = out.sums.data() + at * width;
        for (std::size_t j = 0; j < width; ++j) {
            sums[j] += in.value(i, static_cast<std::ptrdiff_t>(j));
        }
    }
}

// The passes below read the labels again after the index numbered them.  A
// label it does not hold means the caller's array changed in between
// (another thread, while the lock is released): they stop there.

// With two or more columns (or none): every column a running sum in row
// order.
inline bool running_sums(const Rows& in, const int32_t* labels, const Index& index,
                         Means& out) {
    const auto width = static_cast<std::size_t>(in.d);
    for (std::ptrdiff_t i = 0; i < in.n; ++i) {
        const int32_t label = labels[i];
        if (label == -1) {
            continue;
        }
        const int32_t c = index.find(label);
        if (c == Index::absent) [[unlikely]] {
            return false;
        }
        const auto at = static_cast<std::size_t>(c);
        ++out.counts[at];
        double* sums = out.sums.data() + at * width;
        for (std::size_t j = 0; j < width; ++j) {
            sums[j] += in.value(i, static_cast<std::ptrdiff_t>(j));
        }
    }
    return true;
}

// With one column: each label's run summed pairwise.  The tree of the sum
// depends on the run's length, so the counts come first, and each row's
// number is kept so that the two passes agree.
inline bool pairwise_sums(const Rows& in, const int32_t* labels, const Index& index,
                          Means& out) {
    const auto n = static_cast<std::size_t>(in.n);
    std::vector<int32_t> number(n);
    if (index.number_each(labels, n, -1, number.data(), -1) != n) {
        return false;
    }
    for (const int32_t c : number) {
        if (c >= 0) {
            ++out.counts[static_cast<std::size_t>(c)];
        }
    }
    const std::size_t k = out.counts.size();
    std::vector<std::size_t> first_frame(k + 1, 0);
    for (std::size_t c = 0; c < k; ++c) {
        first_frame[c + 1] = first_frame[c] + PairwiseSum::frames_for(out.counts[c]);
    }
    std::vector<PairwiseSum::Frame> frames(first_frame.back());
    std::vector<PairwiseSum> runs(k);
    for (std::size_t c = 0; c < k; ++c) {
        runs[c].start(out.counts[c], frames.data() + first_frame[c]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const int32_t c = number[i];
        if (c < 0) {
            continue;
        }
        const auto at = static_cast<std::size_t>(c);
        if (runs[at].add(in.value(static_cast<std::ptrdiff_t>(i), 0))) {
            out.sums[at] = 0.0 + runs[at].total();
        }
    }
    return true;
}

}  // namespace detail

// The tables of `in`, the means as np.mean gives them; `out` is
// unspecified unless they were made (std::bad_alloc is caught here).
inline Tables label_means(const Rows& in, Means& out) noexcept {
    try {
        std::vector<int32_t> copy;
        const int32_t* labels = detail::plain_labels(in, copy);
        detail::Index index;
        const auto n = static_cast<std::size_t>(in.n);
        std::vector<int32_t> number;
        const bool spread = in.d != 1 && detail::spread_out(labels, n);
        if (!(spread ? detail::number_spread(labels, n, index, number)
                     : index.number_ascending(labels, n, -1))) {
            return Tables::no_memory;
        }
        const auto k = static_cast<std::size_t>(index.size());
        const auto width = static_cast<std::size_t>(in.d);
        out.labels.assign(index.keys(), index.keys() + k);
        out.counts.assign(k, 0);
        out.sums.assign(k * width, 0.0);
        if (spread) {
            detail::running_sums_by_number(in, number, out);
        } else if (!(in.d == 1 ? detail::pairwise_sums(in, labels, index, out)
                               : detail::running_sums(in, labels, index, out))) {
            return Tables::labels_changed;
        }
        out.values.resize(k * width);
        for (std::size_t c = 0; c < k; ++c) {
            const auto count = static_cast<double>(out.counts[c]);
            for (std::size_t j = 0; j < width; ++j) {
                out.values[c * width + j] = out.sums[c * width + j] / count;
            }
        }
        return Tables::made;
    } catch (const std::bad_alloc&) {
        return Tables::no_memory;
    }
}

}  // namespace korlith::densegrp
