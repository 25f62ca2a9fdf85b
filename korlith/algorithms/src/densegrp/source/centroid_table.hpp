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
//   * The means come out bit for bit as NumPy's: label_means.hpp adds the
//     rows in the order np.mean does.
//     NumPy warns (or raises, under np.errstate) when an addition or the
//     division overflows, underflows or makes a NaN from numbers.  The same
//     operations raise the same floating-point flags here, so when any of
//     them is raised the table is left to the calls, which report it as
//     NumPy does.  Which of two NaNs a sum keeps (its sign and payload)
//     depends on the operand order the compiler chose, here and in NumPy,
//     so a table with a NaN mean is left to the calls as well.
#pragma once

#include "label_means.hpp"
#include "ref.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace korlith::densegrp {

namespace kf = korlith::frame;

// A centroid table: label -> centroid, insertion-ordered like the dict it
// stands for; a label met again keeps its place and takes the new centroid.
struct Centroid {
    int32_t label;
    kf::Ref vector;
};

class Table {
public:
    // Throws std::bad_alloc (MemoryError to the caller) when memory ran out.
    void insert(int32_t label, kf::Ref vector) {
        const int32_t number = index_.insert(label);
        if (number == kf::LabelIndex<int32_t>::absent) {
            throw std::bad_alloc();
        }
        const auto s = static_cast<std::size_t>(number);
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
    kf::LabelIndex<int32_t> index_;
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

}  // namespace detail

// The means as np.mean gives them; false when a floating-point flag that
// NumPy reports was raised or a mean is NaN, and the calls have to make the
// table.
inline bool one_pass_means(const Rows& in, Means& out) {
    detail::FlagWatch watch;
    return label_means(in, out) == Tables::made &&
           std::none_of(out.values.begin(), out.values.end(),
                        [](double v) { return std::isnan(v); }) &&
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
    kf::LabelIndex<int32_t> index;
    if (!index.reserve(sources.size())) {
        throw std::bad_alloc();
    }
    int32_t highest = sources.front();
    for (int32_t s : sources) {
        if (index.insert(s) == index.absent) {
            throw std::bad_alloc();
        }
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
