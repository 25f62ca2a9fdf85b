// Centroid tables, and making them in one pass over the rows.
//
// cluster_refine builds each table the way one writes it in NumPy:
//
//     {label: np.mean(np.array(points)[labels == label], axis=0)
//      for label in np.unique(labels) if label != -1}
//
// which copies all of `points` and compares all labels once per cluster:
// clusters x points work for what is a single group-by.  Here every row is
// read once, its values added to its label's column sums, and each sum is
// divided by its count at the end.
//
// That may stand in for the calls only where the caller cannot tell:
//
//   * `np` is NumPy itself and `unique`, `array` and `mean` are the functions
//     NumPy defines (frame/numpy_own.hpp); anything rebound or patched gets
//     the calls.
//   * The working labels are an exact ndarray, so `labels == label` and the
//     item assignment of the merge step are NumPy's own and run no Python
//     code.
//   * The exporter of `points` runs no Python code for a buffer request (the
//     same margin as the block distances keep, see batched_nearest.hpp: each
//     `np.array(points)` reads the wrapper sharing the view's one export),
//     and it has one row per label; a mismatch is NumPy's IndexError to
//     raise.
//   * The means come out bit for bit as NumPy's.  np.mean over axis 0 is
//     `np.add.reduce`, started from the identity 0.0, then one
//     `true_divide` by the row count:
//       - with two or more columns the reduction walks the selected block
//         row by row, so each column is a plain running sum in row order;
//       - with one column the block is a single run, which NumPy adds
//         pairwise (`PairwiseSum` below).
//     That is how NumPy 2 was measured to sum; tests/test_refine_tables.py
//     holds both ways to the same bytes, so a NumPy that sums otherwise
//     shows up there.
//     NumPy warns (or raises, under np.errstate) when an addition or the
//     division overflows, underflows or makes a NaN from numbers.  The same
//     operations raise the same floating-point flags here, so when any of
//     them is raised the table is left to the calls, which report it as
//     NumPy does.  Which of two NaNs a sum keeps (its sign and payload)
//     depends on the operand order the compiler chose, here and in NumPy,
//     so a table with a NaN mean is left to the calls as well.
#pragma once

#include "ref.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

namespace korlith::densegrp {

namespace kf = korlith::frame;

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

// A centroid table: label -> centroid, insertion-ordered like the dict it
// stands for; a label met again keeps its place and takes the new centroid.
struct Centroid {
    int32_t label;
    kf::Ref vector;
};

class Table {
public:
    void insert(int32_t label, kf::Ref vector) {
        const auto s = static_cast<std::size_t>(index_.slot(label));
        if (s == entries_.size()) {
            entries_.push_back({label, std::move(vector)});
        } else {
            entries_[s].vector = std::move(vector);
        }
    }
    const std::vector<Centroid>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Centroid> entries_;
    LabelIndex index_;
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
    Py_ssize_t row_stride;
    Py_ssize_t n;
    Py_ssize_t d;
    const char* labels;
    Py_ssize_t label_stride;

    int32_t label(Py_ssize_t i) const {
        int32_t v;
        std::memcpy(&v, labels + i * label_stride, sizeof v);
        return v;
    }
    double value(Py_ssize_t i, Py_ssize_t j) const {
        double v;
        std::memcpy(&v, rows + i * row_stride + j * static_cast<Py_ssize_t>(sizeof(double)),
                    sizeof v);
        return v;
    }
};

// The labels other than -1 in ascending order, and their means (k by d,
// row-major).
struct Means {
    std::vector<int32_t> labels;
    std::vector<double> values;
};

namespace detail {

// Keeps the caller's floating-point flags and tells which the work raised.
class FlagWatch {
public:
    FlagWatch() {
        std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
        std::feclearexcept(FE_ALL_EXCEPT);
    }
    ~FlagWatch() { std::fesetexceptflag(&saved_, FE_ALL_EXCEPT); }
    FlagWatch(const FlagWatch&) = delete;
    FlagWatch& operator=(const FlagWatch&) = delete;

    // The flags NumPy turns into warnings or errors.
    static bool numpy_would_report() {
        return std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID) != 0;
    }

private:
    std::fexcept_t saved_{};
};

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
    for (Py_ssize_t i = 0; i < in.n; ++i) {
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
            sums[last * width + j] += in.value(i, static_cast<Py_ssize_t>(j));
        }
    }
    return {std::move(index), std::move(counts), std::move(sums)};
}

// With one column: each label's run summed pairwise.  The tree of the sum
// depends on the run's length, so the counts come first.
inline Sums pairwise_sums(const Rows& in) {
    LabelIndex index;
    std::vector<int64_t> counts;
    for (Py_ssize_t i = 0; i < in.n; ++i) {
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
    for (Py_ssize_t i = 0; i < in.n; ++i) {
        const int32_t label = in.label(i);
        if (label == -1) {
            continue;
        }
        const auto s = static_cast<std::size_t>(index.find(label));
        if (runs[s].add(in.value(i, 0))) {
            sums[s] = 0.0 + runs[s].total();
        }
    }
    return {std::move(index), std::move(counts), std::move(sums)};
}

// Each sum divided by its count, in ascending label order; false when a
// mean is NaN.
inline bool divide(const Sums& sums, std::size_t width, Means& out) {
    const std::vector<int32_t>& labels = sums.index.labels();
    std::vector<int32_t> order(labels.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](int32_t a, int32_t b) { return labels[a] < labels[b]; });
    out.labels.resize(order.size());
    out.values.resize(order.size() * width);
    bool nan = false;
    for (std::size_t r = 0; r < order.size(); ++r) {
        const auto s = static_cast<std::size_t>(order[r]);
        out.labels[r] = labels[s];
        const auto count = static_cast<double>(sums.counts[s]);
        for (std::size_t j = 0; j < width; ++j) {
            const double mean = sums.values[s * width + j] / count;
            nan |= std::isnan(mean);
            out.values[r * width + j] = mean;
        }
    }
    return !nan;
}

}  // namespace detail

// The means as np.mean gives them; false when a floating-point flag that
// NumPy reports was raised or a mean is NaN, and the calls have to make the
// table.
inline bool one_pass_means(const Rows& in, Means& out) {
    detail::FlagWatch watch;
    const detail::Sums sums = in.d == 1 ? detail::pairwise_sums(in) : detail::running_sums(in);
    return detail::divide(sums, static_cast<std::size_t>(in.d), out) &&
           !detail::FlagWatch::numpy_would_report();
}

// labels[labels == source] = target for every source at once.  No target is
// a source, so the order of the assignments does not matter.
template <class Labels>
void relabel_in_one_pass(const Labels& labels, Py_ssize_t n, const std::vector<int32_t>& sources,
                         const std::vector<int32_t>& targets) {
    if (sources.empty()) {
        return;
    }
    LabelIndex index(sources.size());
    int32_t highest = sources.front();
    for (int32_t s : sources) {
        index.slot(s);
        highest = std::max(highest, s);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int32_t label = labels(i);
        if (label > highest) {
            continue;
        }
        const int32_t s = index.find(label);
        if (s >= 0) {
            labels.set(i, targets[static_cast<std::size_t>(s)]);
        }
    }
}

}  // namespace korlith::densegrp
