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

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

namespace korlith::densegrp {

// Label -> dense slot, open addressing; -1 marks a free place.  The one
// label index of the tables, the one-pass sums and the relabelling.
class LabelIndex {
public:
    explicit LabelIndex(std::size_t expected = 16) { rehash(capacity_for(expected)); }

    // The slot of `label`, made the next one if new.
    int32_t slot(int32_t label) {
        std::size_t at = home(label);
        for (;;) {
            const int32_t s = slots_[at];
            if (s < 0) {
                break;
            }
            if (keys_[at] == label) {
                return s;
            }
            at = (at + 1) & mask_;
        }
        const auto s = static_cast<int32_t>(labels_.size());
        keys_[at] = label;
        slots_[at] = s;
        labels_.push_back(label);
        if (labels_.size() * 2 > slots_.size()) {
            rehash(slots_.size() * 2);
        }
        return s;
    }

    // The slot of `label`, or -1.
    int32_t find(int32_t label) const {
        for (std::size_t at = home(label);; at = (at + 1) & mask_) {
            const int32_t s = slots_[at];
            if (s < 0 || keys_[at] == label) {
                return s;
            }
        }
    }

    // The labels in the order their slots were made.
    const std::vector<int32_t>& labels() const { return labels_; }

private:
    static std::size_t capacity_for(std::size_t count) {
        std::size_t c = 16;
        while (c < count * 2) {
            c *= 2;
        }
        return c;
    }
    std::size_t home(int32_t label) const {
        return (static_cast<uint32_t>(label) * 0x9E3779B1u >> shift_) & mask_;
    }
    void rehash(std::size_t capacity) {
        keys_.assign(capacity, 0);
        slots_.assign(capacity, -1);
        mask_ = capacity - 1;
        shift_ = 32;
        for (std::size_t c = capacity; c > 1; c >>= 1) {
            --shift_;
        }
        for (std::size_t s = 0; s < labels_.size(); ++s) {
            std::size_t at = home(labels_[s]);
            while (slots_[at] >= 0) {
                at = (at + 1) & mask_;
            }
            keys_[at] = labels_[s];
            slots_[at] = static_cast<int32_t>(s);
        }
    }

    std::vector<int32_t> keys_;
    std::vector<int32_t> slots_;
    std::vector<int32_t> labels_;
    std::size_t mask_ = 0;
    unsigned shift_ = 32;
};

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

namespace detail {

// Per label, in the order the labels were met: its row count and its d
// column sums (row-major).
struct Sums {
    LabelIndex index;
    std::vector<int64_t> counts;
    std::vector<double> values;
};

// With two or more columns (or none): every column a running sum in row
// order.
inline Sums running_sums(const Rows& in) {
    const auto width = static_cast<std::size_t>(in.d);
    LabelIndex index;
    std::vector<int64_t> counts;
    std::vector<double> sums;
    int32_t last_label = -1;
    std::size_t last = 0;
    for (std::ptrdiff_t i = 0; i < in.n; ++i) {
        const int32_t label = in.label(i);
        if (label == -1) {
            continue;
        }
        if (label != last_label) {
            last = static_cast<std::size_t>(index.slot(label));
            last_label = label;
            if (last == counts.size()) {
                counts.push_back(0);
                sums.resize(sums.size() + width, 0.0);
            }
        }
        ++counts[last];
        for (std::size_t j = 0; j < width; ++j) {
            sums[last * width + j] += in.value(i, static_cast<std::ptrdiff_t>(j));
        }
    }
    return {std::move(index), std::move(counts), std::move(sums)};
}

// With one column: each label's run summed pairwise.  The tree of the sum
// depends on the run's length, so the counts come first.
inline Sums pairwise_sums(const Rows& in) {
    LabelIndex index;
    std::vector<int64_t> counts;
    for (std::ptrdiff_t i = 0; i < in.n; ++i) {
        const int32_t label = in.label(i);
        if (label == -1) {
            continue;
        }
        const auto s = static_cast<std::size_t>(index.slot(label));
        if (s == counts.size()) {
            counts.push_back(0);
        }
        ++counts[s];
    }
    std::vector<std::size_t> first_frame(counts.size() + 1, 0);
    for (std::size_t s = 0; s < counts.size(); ++s) {
        first_frame[s + 1] = first_frame[s] + PairwiseSum::frames_for(counts[s]);
    }
    std::vector<PairwiseSum::Frame> frames(first_frame.back());
    std::vector<PairwiseSum> runs(counts.size());
    for (std::size_t s = 0; s < runs.size(); ++s) {
        runs[s].start(counts[s], frames.data() + first_frame[s]);
    }
    std::vector<double> sums(counts.size(), 0.0);
    for (std::ptrdiff_t i = 0; i < in.n; ++i) {
        const int32_t label = in.label(i);
        if (label == -1) {
            continue;
        }
        // The labels are read twice: a label the first read did not see is
        // left out rather than trusted as an index.
        const int32_t found = index.find(label);
        if (found < 0) {
            continue;
        }
        const auto s = static_cast<std::size_t>(found);
        if (runs[s].add(in.value(i, 0))) {
            sums[s] = 0.0 + runs[s].total();
        }
    }
    return {std::move(index), std::move(counts), std::move(sums)};
}

}  // namespace detail

// The tables of `in`, the means as np.mean gives them.
inline Means label_means(const Rows& in) {
    const detail::Sums sums = in.d == 1 ? detail::pairwise_sums(in) : detail::running_sums(in);
    const auto width = static_cast<std::size_t>(in.d);
    const std::vector<int32_t>& labels = sums.index.labels();
    std::vector<int32_t> order(labels.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](int32_t a, int32_t b) { return labels[a] < labels[b]; });
    Means out;
    out.labels.resize(order.size());
    out.counts.resize(order.size());
    out.sums.resize(order.size() * width);
    out.values.resize(order.size() * width);
    for (std::size_t r = 0; r < order.size(); ++r) {
        const auto s = static_cast<std::size_t>(order[r]);
        out.labels[r] = labels[s];
        out.counts[r] = sums.counts[s];
        const auto count = static_cast<double>(sums.counts[s]);
        for (std::size_t j = 0; j < width; ++j) {
            const double sum = sums.values[s * width + j];
            out.sums[r * width + j] = sum;
            out.values[r * width + j] = sum / count;
        }
    }
    return out;
}

}  // namespace korlith::densegrp
