// cluster_refine: post-processes the labels of a density-based clustering
// run.  Clusters labelled below `threshold` are merged into the nearest
// cluster at or above it, then every noise point (-1) takes the label of the
// nearest centroid.
//
// In Python terms:
//
//     def cluster_refine(points, labels_in, metric="minkowski", p=2, threshold=-1):
//         n = points.shape[0]
//         labels = labels_in.copy()
//         if metric == "minkowski":
//             dist = DistanceMetric.get_metric(metric, p=p)
//         else:
//             dist = DistanceMetric.get_metric(metric)
//         centroids = table(points, labels)          # {label: mean of its rows}
//         for label, c in centroids.items():
//             if label < threshold:
//                 nearest, best = -1, inf
//                 for other, oc in centroids.items():
//                     if other >= threshold and other != label:
//                         d = dist.pairwise([oc], [c])[0][0]
//                         if d < best:
//                             nearest, best = other, d
//                 labels[labels == label] = nearest
//         centroids = table(points, labels)
//         for i in range(n):
//             if labels[i] == -1:
//                 nearest, best = -1, inf
//                 for label, c in centroids.items():
//                     d = dist.pairwise([c], [points[i]])[0][0]
//                     if d < best:
//                         nearest, best = label, d
//                 labels[i] = nearest
//         return labels
//
//     def table(points, labels):
//         return {label: np.mean(np.array(points)[labels == label], axis=0)
//                 for label in np.unique(labels) if label != -1}
//
// Strict less-than means a NaN distance never wins and, on equal distances,
// the label met first (the smaller one) stays.  The same distances can come
// from a few calls on whole blocks when the metric is scikit-learn's own;
// batched_nearest.hpp has the rules for when that cannot be told apart.
//
// The caller's labels are trusted for nothing: the noise step reads and
// writes the working labels by index only after checking that they hold a
// label for every row.
#include "batched_nearest.hpp"
#include "calls.hpp"
#include "centroid_table.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "numpy_own.hpp"
#include "shortcut.hpp"
#include "state.hpp"
#include "views.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

namespace kf = korlith::frame;
namespace kd = korlith::densegrp;

namespace {

constexpr const char* qualname = "korlith.algorithms.src.densegrp.binaries.cluster_refine";
constexpr const char* source = "korlith/algorithms/src/densegrp/source/cluster_refine.cpp";

kf::Name distance_metric_name{"DistanceMetric"};
kf::Name get_metric_name{"get_metric"};
kf::Name minkowski_name{"minkowski"};
kf::Name p_name{"p"};
kf::Name copy_name{"copy"};
kf::Name axis_name{"axis"};

using Points = kf::ContigView<kf::Double, 2>;
using InputLabels = kf::ArrayView<kf::Int, 1, false>;
using WorkLabels = kf::ArrayView<kf::Int, 1, true>;
using kd::Centroid;
using kd::Shortcut;
using kd::Table;

constexpr double infinity = std::numeric_limits<double>::infinity();

// ------------------------------------------------------- centroid tables

// np.mean(np.array(points)[labels == label], axis=0)
kf::Ref centroid_of(const Points& points, PyObject* labels, PyObject* label) {
    kf::Ref handed = kf::Ref::steal(points.to_python());
    if (!handed) {
        return {};
    }
    kf::Ref all = kf::numpy_array_of(kf::array_name, handed.get());
    if (!all) {
        return {};
    }
    kf::Ref mask = kf::Ref::steal(PyObject_RichCompare(labels, label, Py_EQ));
    if (!mask) {
        return {};
    }
    kf::Ref rows = kf::item(all.get(), mask.get());
    if (!rows) {
        return {};
    }
    kf::Ref zero = kf::Ref::steal(PyLong_FromLong(0));
    if (!zero) {
        return {};
    }
    return kf::call_numpy(kf::mean_name, rows.get(), axis_name, zero.get());
}

// Whether the one-pass versions (see centroid_table.hpp) may stand in for
// the calls of a table build and of the merge step's relabelling: they may
// when those calls would all be NumPy's own.  `failed`, with the exception
// set, when reading NumPy's namespace raised.
kf::Own one_pass_may_stand_in(PyObject* np, const Points& points, PyObject* points_obj,
                              const WorkLabels& labels) {
    static const kf::Name* const functions[] = {&kf::unique_name, &kf::array_name,
                                                &kf::mean_name};
    const kf::Own own = kf::numpy_namespace_is_own(np, functions);
    if (own != kf::Own::yes) {
        return own;
    }
    return Py_TYPE(labels.object()) == kf::ndarray_type &&
                   labels.extent(0) == points.extent(0) &&
                   (points.empty() || kd::exports_silently(points_obj))
               ? kf::Own::yes
               : kf::Own::no;
}

// The table in one pass, where that may stand in for the calls and comes
// out as they would make it.
Shortcut table_in_one_pass(Table& table, const Points& points, PyObject* points_obj,
                           const WorkLabels& labels) {
    kf::Ref np = kf::global(kf::np_name);
    if (!np) {
        return Shortcut::failed;
    }
    switch (one_pass_may_stand_in(np.get(), points, points_obj, labels)) {
    case kf::Own::failed:
        return Shortcut::failed;
    case kf::Own::no:
        return Shortcut::declined;
    case kf::Own::yes:
        break;
    }
    const kd::Rows rows{points.data(), points.stride(0), points.extent(0), points.extent(1),
                        labels.data(), labels.stride(0)};
    kd::Means means;
    if (!kd::one_pass_means(rows, means)) {
        return Shortcut::declined;
    }
    const Py_ssize_t d = points.extent(1);
    for (std::size_t r = 0; r < means.labels.size(); ++r) {
        npy_intp dims[1] = {d};
        kf::Ref centroid = kf::Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
        if (!centroid) {
            return Shortcut::failed;
        }
        if (d > 0) {
            std::memcpy(kd::matrix_data(centroid),
                        means.values.data() + r * static_cast<std::size_t>(d),
                        static_cast<std::size_t>(d) * sizeof(double));
        }
        table.insert(means.labels[r], std::move(centroid));
    }
    return Shortcut::taken;
}

// The table as the calls make it: `table(points, labels)` above.
bool table_by_calls(Table& table, const Points& points, const WorkLabels& working) {
    PyObject* labels = working.object();
    kf::Ref values = kf::call_numpy(kf::unique_name, {labels});
    if (!values) {
        return false;
    }
    kf::Ref it = kf::Ref::steal(PyObject_GetIter(values.get()));
    if (!it) {
        return false;
    }
    while (kf::Ref value = kf::Ref::steal(PyIter_Next(it.get()))) {
        int32_t label = 0;
        if (!kf::to_int32(value.get(), label)) {
            return false;
        }
        if (label == -1) {
            continue;
        }
        kf::Ref key = kf::Ref::steal(PyLong_FromLong(label));
        if (!key) {
            return false;
        }
        kf::Ref centroid = centroid_of(points, labels, key.get());
        if (!centroid) {
            return false;
        }
        table.insert(label, std::move(centroid));
    }
    return !PyErr_Occurred();
}

bool build_table(Table& table, const Points& points, PyObject* points_obj,
                 const WorkLabels& labels) {
    const Shortcut one_pass = table_in_one_pass(table, points, points_obj, labels);
    if (one_pass != Shortcut::declined) {
        return one_pass == Shortcut::taken;
    }
    return table_by_calls(table, points, labels);
}

// ------------------------------------------------------- single distances

// metric.pairwise([u], [v])[0][0], as a real.
bool pair_distance(PyObject* metric, PyObject* u, PyObject* v, double& out) {
    kf::Ref first = kf::Ref::steal(PyList_New(1));
    kf::Ref second = kf::Ref::steal(PyList_New(1));
    if (!first || !second) {
        return false;
    }
    PyList_SET_ITEM(first.get(), 0, Py_NewRef(u));
    PyList_SET_ITEM(second.get(), 0, Py_NewRef(v));
    kf::Ref matrix = kf::call_method(metric, kd::pairwise_name, {first.get(), second.get()});
    if (!matrix) {
        return false;
    }
    kf::Ref zero = kf::Ref::steal(PyLong_FromLong(0));
    if (!zero) {
        return false;
    }
    kf::Ref row = kf::Ref::steal(PyObject_GetItem(matrix.get(), zero.get()));
    if (!row) {
        return false;
    }
    kf::Ref element = kf::Ref::steal(PyObject_GetItem(row.get(), zero.get()));
    return element && kf::to_real(element.get(), out);
}

// labels[labels == label] = value
bool relabel(PyObject* labels, int32_t label, int32_t value) {
    kf::Ref key = kf::Ref::steal(PyLong_FromLong(label));
    kf::Ref target = kf::Ref::steal(PyLong_FromLong(value));
    if (!key || !target) {
        return false;
    }
    kf::Ref mask = kf::Ref::steal(PyObject_RichCompare(labels, key.get(), Py_EQ));
    return mask && kf::set_item(labels, mask.get(), target.get());
}

// What one call works on, shared by the steps below.
struct Call {
    const Points& points;
    PyObject* points_obj;  // the exporter behind `points`
    WorkLabels& labels;
    PyObject* metric;
    int32_t n;
    int32_t threshold;
    bool scikit_learn_metric;
};

// The bytes of `points` that rows 0..n-1 occupy.
kd::Span points_span(const Points& points, int32_t n) {
    if (n == 0 || points.empty()) {
        return {};
    }
    const Py_ssize_t row_bytes = points.extent(1) * static_cast<Py_ssize_t>(sizeof(double));
    return kd::Span::of(points.data(), n, points.stride(0), row_bytes);
}

kd::Span labels_span(const WorkLabels& labels) {
    return kd::Span::of(labels.data(), labels.extent(0), labels.stride(0), sizeof(int32_t));
}

// The centroids whose labels `pick` accepts, in table order, copied into a
// k-by-d block; `declined` when one of them cannot go into a block (see
// copy_plain_centroid).
template <class Pick>
Shortcut centroid_block(const std::vector<Centroid>& entries, Pick pick, Py_ssize_t d,
                        const kd::Span& avoid, kf::Ref& block,
                        std::vector<int32_t>& block_labels) {
    block_labels.clear();
    for (const Centroid& c : entries) {
        if (pick(c.label)) {
            block_labels.push_back(c.label);
        }
    }
    kf::Ref made = kd::new_matrix(static_cast<Py_ssize_t>(block_labels.size()), d);
    if (!made) {
        return Shortcut::failed;
    }
    double* out = kd::matrix_data(made);
    for (const Centroid& c : entries) {
        if (!pick(c.label)) {
            continue;
        }
        if (!kd::copy_plain_centroid(c.vector.get(), d, avoid, out)) {
            return Shortcut::declined;
        }
        out += d;
    }
    block = std::move(made);
    return Shortcut::taken;
}

// ------------------------------------------------------------ merge step

// The label of the centroid at or above the threshold nearest to `own`'s.
bool nearest_eligible(const Call& call, const Table& table, const Centroid& own,
                      int32_t& nearest) {
    double best = infinity;
    nearest = -1;
    for (const Centroid& other : table.entries()) {
        if (other.label < call.threshold || other.label == own.label) {
            continue;
        }
        double d = 0.0;
        if (!pair_distance(call.metric, other.vector.get(), own.vector.get(), d)) {
            return false;
        }
        if (d < best) {
            best = d;
            nearest = other.label;
        }
    }
    return true;
}

// Each cluster below the threshold finds its target and is relabelled, one
// after the other.
bool merge_single(const Call& call, const Table& table) {
    for (const Centroid& own : table.entries()) {
        if (!(own.label < call.threshold)) {
            continue;
        }
        int32_t nearest = -1;
        if (!nearest_eligible(call, table, own, nearest) ||
            !relabel(call.labels.object(), own.label, nearest)) {
            return false;
        }
    }
    return true;
}

// The merge targets of every cluster below the threshold, from blocks of
// other-centroid (X) against own-centroid (Y) distances.
Shortcut merge_targets_by_block(const Call& call, const Table& table,
                                std::vector<int32_t>& targets) {
    const Py_ssize_t d = call.points.extent(1);
    const int32_t threshold = call.threshold;
    // The relabelling between single calls runs no Python code only on an
    // exact ndarray, so there the distances may all come first.  With no
    // cluster at or above the threshold the single calls make no distance
    // call at all.
    const bool any_eligible = std::any_of(table.entries().begin(), table.entries().end(),
                                          [&](const Centroid& c) { return c.label >= threshold; });
    if (!call.scikit_learn_metric || d <= 0 ||
        Py_TYPE(call.labels.object()) != kf::ndarray_type || !any_eligible) {
        return Shortcut::declined;
    }
    const kd::Span avoid = labels_span(call.labels);
    kf::Ref others;
    std::vector<int32_t> other_labels;
    const Shortcut other_block = centroid_block(
        table.entries(), [&](int32_t label) { return label >= threshold; }, d, avoid, others,
        other_labels);
    if (other_block != Shortcut::taken) {
        return other_block;
    }
    kf::Ref owns;
    std::vector<int32_t> own_labels;
    const Shortcut own_block = centroid_block(
        table.entries(), [&](int32_t label) { return label < threshold; }, d, avoid, owns,
        own_labels);
    if (own_block != Shortcut::taken) {
        return own_block;
    }
    const auto k = static_cast<Py_ssize_t>(other_labels.size());
    const auto total = static_cast<Py_ssize_t>(own_labels.size());
    const Py_ssize_t per_block = kd::rows_per_block(k, d);
    const double* own_data = kd::matrix_data(owns);
    std::vector<double> best;
    std::vector<int32_t> nearest;
    targets.clear();
    for (Py_ssize_t start = 0; start < total; start += per_block) {
        const Py_ssize_t m = std::min(per_block, total - start);
        kf::Ref Y = kd::new_matrix(m, d);
        if (!Y) {
            return Shortcut::failed;
        }
        std::memcpy(kd::matrix_data(Y), own_data + start * d,
                    static_cast<std::size_t>(m * d) * sizeof(double));
        const Shortcut block = kd::nearest_in_block(call.metric, others.get(), Y.get(),
                                                    other_labels, m, best, nearest);
        if (block != Shortcut::taken) {
            return block;
        }
        targets.insert(targets.end(), nearest.begin(), nearest.end());
    }
    return Shortcut::taken;
}

// Whether one pass over the labels may stand in for the masked assignments.
// The assignments never look `np` up, so neither does a failure to find it
// or to read its namespace fail here.
bool may_relabel_in_one_pass(const Call& call) {
    kf::Ref np = kf::global(kf::np_name);
    if (!np) {
        PyErr_Clear();
        return false;
    }
    const kf::Own own = one_pass_may_stand_in(np.get(), call.points, call.points_obj, call.labels);
    if (own == kf::Own::failed) {
        PyErr_Clear();
    }
    return own == kf::Own::yes;
}

// labels[labels == sources[t]] = targets[t] for every t, in table order.
bool relabel_merged(const Call& call, const std::vector<int32_t>& sources,
                    const std::vector<int32_t>& targets) {
    if (may_relabel_in_one_pass(call)) {
        kd::relabel_in_one_pass(call.labels, call.labels.extent(0), sources, targets);
        return true;
    }
    for (std::size_t t = 0; t < sources.size(); ++t) {
        if (!relabel(call.labels.object(), sources[t], targets[t])) {
            return false;
        }
    }
    return true;
}

// The distances come from blocks where those cannot be told from the single
// calls; the relabelling then follows them all.  Otherwise every cluster
// below the threshold takes its single calls and its relabelling in turn.
bool merge_step(const Call& call, const Table& table) {
    std::vector<int32_t> sources;
    for (const Centroid& own : table.entries()) {
        if (own.label < call.threshold) {
            sources.push_back(own.label);
        }
    }
    if (sources.empty()) {
        return true;
    }
    std::vector<int32_t> targets;
    const Shortcut blocks = merge_targets_by_block(call, table, targets);
    if (blocks == Shortcut::failed) {
        return false;
    }
    if (blocks == Shortcut::declined) {
        return merge_single(call, table);
    }
    return relabel_merged(call, sources, targets);
}

// ------------------------------------------------------------ noise step

bool noise_row_single(const Call& call, const Table& table, int32_t i) {
    kf::Ref row = kf::Ref::steal(call.points.to_python_row(i));
    if (!row) {
        return false;
    }
    double best = infinity;
    int32_t nearest = -1;
    for (const Centroid& c : table.entries()) {
        double d = 0.0;
        if (!pair_distance(call.metric, c.vector.get(), row.get(), d)) {
            return false;
        }
        if (d < best) {
            best = d;
            nearest = c.label;
        }
    }
    call.labels.set(i, nearest);
    return true;
}

bool noise_single(const Call& call, const Table& table) {
    for (int32_t i = 0; i < call.n; ++i) {
        if (call.labels(i) == -1 && !noise_row_single(call, table, i)) {
            return false;
        }
    }
    return true;
}

// Collects finite noise rows into blocks and labels them a block at a time;
// a row scikit-learn would refuse goes through the single calls on its own.
class NoiseBlocks {
public:
    NoiseBlocks(const Call& call, const Table& table, PyObject* centroids,
                std::vector<int32_t> centroid_labels)
        : call_(call),
          table_(table),
          centroids_(centroids),
          centroid_labels_(std::move(centroid_labels)),
          d_(call.points.extent(1)),
          per_block_(kd::rows_per_block(static_cast<Py_ssize_t>(centroid_labels_.size()), d_)) {}

    bool run() {
        const char* base = call_.points.data();
        const Py_ssize_t row_stride = call_.points.stride(0);
        const std::size_t row_bytes = static_cast<std::size_t>(d_) * sizeof(double);
        for (int32_t i = 0; i < call_.n; ++i) {
            if (call_.labels(i) != -1) {
                continue;
            }
            const char* row = base + i * row_stride;
            const std::size_t at = staged_.size();
            staged_.resize(at + static_cast<std::size_t>(d_));
            std::memcpy(staged_.data() + at, row, row_bytes);
            if (!kd::all_finite(staged_.data() + at, d_)) {
                staged_.resize(at);
                if (!noise_row_single(call_, table_, i)) {
                    return false;
                }
                continue;
            }
            rows_.push_back(i);
            if (static_cast<Py_ssize_t>(rows_.size()) == per_block_ && !flush()) {
                return false;
            }
        }
        return flush();
    }

private:
    bool flush() {
        const auto m = static_cast<Py_ssize_t>(rows_.size());
        if (m == 0) {
            return true;
        }
        kf::Ref Y = kd::new_matrix(m, d_);
        if (!Y) {
            return false;
        }
        std::memcpy(kd::matrix_data(Y), staged_.data(), staged_.size() * sizeof(double));
        switch (kd::nearest_in_block(call_.metric, centroids_, Y.get(), centroid_labels_, m,
                                     best_, nearest_)) {
        case Shortcut::failed:
            return false;
        case Shortcut::declined:
            for (int32_t i : rows_) {
                if (!noise_row_single(call_, table_, i)) {
                    return false;
                }
            }
            break;
        case Shortcut::taken:
            for (Py_ssize_t b = 0; b < m; ++b) {
                call_.labels.set(rows_[static_cast<std::size_t>(b)],
                                 nearest_[static_cast<std::size_t>(b)]);
            }
            break;
        }
        rows_.clear();
        staged_.clear();
        return true;
    }

    const Call& call_;
    const Table& table_;
    PyObject* centroids_;
    std::vector<int32_t> centroid_labels_;
    Py_ssize_t d_;
    Py_ssize_t per_block_;
    std::vector<int32_t> rows_;
    std::vector<double> staged_;
    std::vector<double> best_;
    std::vector<int32_t> nearest_;
};

bool noise_step(const Call& call, const Table& table) {
    const Py_ssize_t d = call.points.extent(1);
    const bool silent_rows = call.points.empty() || kd::exports_silently(call.points_obj);
    if (table.size() == 0 && silent_rows) {
        // Each noise row would only take -1 again.
        return true;
    }
    const kd::Span labels = labels_span(call.labels);
    if (!call.scikit_learn_metric || d <= 0 || !silent_rows ||
        labels.overlaps(points_span(call.points, call.n))) {
        return noise_single(call, table);
    }
    kf::Ref centroids;
    std::vector<int32_t> centroid_labels;
    switch (centroid_block(
        table.entries(), [](int32_t) { return true; }, d, labels, centroids, centroid_labels)) {
    case Shortcut::failed:
        return false;
    case Shortcut::declined:
        return noise_single(call, table);
    case Shortcut::taken:
        break;
    }
    return NoiseBlocks(call, table, centroids.get(), std::move(centroid_labels)).run();
}

// ------------------------------------------------------------- the call

kf::Ref make_metric(PyObject* metric, int32_t p) {
    kf::Ref factory = kf::global(distance_metric_name);
    if (!factory) {
        return {};
    }
    const bool minkowski =
        metric != Py_None && PyUnicode_Compare(metric, minkowski_name.get()) == 0;
    if (!minkowski) {
        return kf::call_method(factory.get(), get_metric_name, {metric});
    }
    kf::Ref order = kf::Ref::steal(PyLong_FromLong(p));
    kf::Ref kwnames = kf::Ref::steal(PyTuple_Pack(1, p_name.get()));
    if (!order || !kwnames) {
        return {};
    }
    PyObject* stack[] = {factory.get(), metric, order.get()};
    return kf::Ref::steal(PyObject_VectorcallMethod(get_metric_name.get(), stack,
                                                    2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    kwnames.get()));
}

PyObject* refine(const Points& points, PyObject* points_obj, const InputLabels& labels_in,
                 PyObject* metric, int32_t p, int32_t threshold) {
    // The body checks the buffer of `labels_in` once more on entry, with the
    // same rules: an exporter may answer otherwise the second time.
    if (!InputLabels().bind_param(labels_in.object(), "labels_in")) {
        return nullptr;
    }
    const Py_ssize_t rows = points.extent(0);
    if (rows > std::numeric_limits<int32_t>::max()) {
        PyErr_Format(PyExc_ValueError, "points has %zd rows; at most %d are supported", rows,
                     std::numeric_limits<int32_t>::max());
        return nullptr;
    }
    const auto n = static_cast<int32_t>(rows);

    WorkLabels labels;
    kf::Ref copied = kf::call_method(labels_in.object(), copy_name);
    if (!copied || !labels.assign(copied.get())) {
        return nullptr;
    }
    copied.reset();

    kf::Ref dist = make_metric(metric, p);
    if (!dist) {
        return nullptr;
    }
    const Call call{points, points_obj, labels, dist.get(), n, threshold,
                    kd::is_scikit_learn_metric(dist.get())};

    {
        Table before;
        if (!build_table(before, points, points_obj, labels) || !merge_step(call, before)) {
            return nullptr;
        }
    }
    Table after;
    if (!build_table(after, points, points_obj, labels)) {
        return nullptr;
    }
    if (labels.extent(0) < n) {
        PyErr_Format(PyExc_ValueError,
                     "labels_in has %zd entries but points has %d rows; one label per row is "
                     "required",
                     labels.extent(0), n);
        return nullptr;
    }
    if (!noise_step(call, after)) {
        return nullptr;
    }
    return Py_NewRef(labels.object());
}

PyObject* cluster_refine(const kf::Arguments& args) {
    PyObject* labels_in = args[1];
    PyObject* metric = args[2];

    Points points;
    if (!points.bind_param(args[0], "points")) {
        return nullptr;
    }
    int32_t p = 2;
    if (!args.is_default(3) && !kf::to_int32(args[3], p)) {
        return nullptr;
    }
    int32_t threshold = -1;
    if (!args.is_default(4) && !kf::to_int32(args[4], threshold)) {
        return nullptr;
    }
    if (!kf::check_argument_type(labels_in, kf::ndarray_type, false, "labels_in",
                                 "numpy.ndarray") ||
        !kf::check_argument_type(metric, &PyUnicode_Type, true, "metric", "str")) {
        return nullptr;
    }
    InputLabels labels;
    if (!labels.bind_param(labels_in, "labels_in")) {
        return nullptr;
    }
    return refine(points, args[0], labels, metric, p, threshold);
}

PyObject* make_defaults() { return Py_BuildValue("(sii)", "minkowski", 2, -1); }

const char* const parameters[] = {"points", "labels_in", "metric", "p", "threshold"};
PyObject* interned[std::size(parameters)];

const kf::FunctionDef function = {
    {"cluster_refine", parameters, 2, interned},
    "cluster_refine(double[:, ::1] points, ndarray labels_in, str metric='minkowski', int p=2, "
    "int threshold=-1)",
    cluster_refine,
    make_defaults,
};

const kf::Statement statements[] = {
    kf::import_as("numpy", "np"),
    kf::from_import("sklearn.metrics", "DistanceMetric"),
    kf::define(function),
};

const kf::ModuleTable table{"cluster_refine", qualname, source, statements};

}  // namespace

PyMODINIT_FUNC PyInit_cluster_refine() { return kf::init(table); }
