// graph_components: connected components of a neighbour graph, found by
// breadth-first search, each flagged by whether it holds a labelled node.
//
// In Python terms:
//
//     def find_connected_components(X, connections):
//         n = X.n
//         visited = np.zeros(n, dtype=np.uint8)
//         labeled_mask = np.zeros(n, dtype=np.uint8)
//         labeled_mask[X.labeled_indices[:X.labeled_count]] = 1
//         components = []
//         vertix_component_label = np.zeros(n, dtype=np.uint8)
//         for v in range(n):
//             if not visited[v]:
//                 nodes, is_labeled = bfs(v, visited, labeled_mask, connections)
//                 vertix_component_label[nodes] = is_labeled
//                 components.append((nodes, is_labeled))
//         return components, vertix_component_label
//
// `bfs` asks `connections.to_numpy(node)` for each node's row once, when it
// takes the node off its queue, and is not reachable from Python.  The graph
// is the caller's, so every row is checked before it is followed: an entry
// outside 0..n-1, judged at its full 64-bit value, fails the call instead of
// reaching memory it does not own or being read as another node.  A search
// looks for Ctrl-C every few thousand nodes, since row requests served by
// native code never give the interpreter a chance to.
#include "calls.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "neighbour_rows.hpp"
#include "traceback.hpp"
#include "views.hpp"

#include <cstdint>
#include <iterator>

namespace kf = korlith::frame;

using korlith::linkgraph::raise_bad_neighbour;

namespace {

constexpr const char* qualname = "korlith.algorithms.src.linkgraph.binaries.graph_components";
constexpr const char* source = "korlith/algorithms/src/linkgraph/source/graph_components.cpp";
constexpr const char* bfs_name =
    "korlith.algorithms.src.linkgraph.binaries.graph_components.bfs";

kf::Name zeros_name{"zeros"};
kf::Name empty_name{"empty"};
kf::Name uint8_name{"uint8"};
kf::Name int64_name{"int64"};
kf::Name to_numpy_name{"to_numpy"};
kf::Name n_name{"n"};
kf::Name labeled_indices_name{"labeled_indices"};
kf::Name labeled_count_name{"labeled_count"};

using Marks = kf::ContigView<kf::UInt8, 1>;

// Nodes a search takes off its queue between two looks for Ctrl-C.
constexpr Py_ssize_t signal_interval = 4096;

// ------------------------------------------------- broken preconditions

[[gnu::cold, gnu::noinline]] void raise_none_row(int32_t node) {
    PyErr_Format(PyExc_TypeError, "to_numpy(%d) returned None instead of a neighbour row", node);
}

// ------------------------------------------------------------------- bfs

// One search from `start`; returns the new tuple (nodes, is_labeled).
kf::Ref bfs_body(int32_t start, Marks& visited, const Marks& labeled_mask,
                 PyObject* connections) {
    const Py_ssize_t n = visited.extent(0);
    kf::ArrayView<kf::IType, 1, true> queue;
    if (!kf::bind_new_array(queue, empty_name, n, int64_name, "the search queue")) {
        return {};
    }
    const Py_ssize_t slots = queue.extent(0);
    kf::Ref nodes = kf::Ref::steal(PyList_New(0));
    if (!nodes) {
        return {};
    }
    queue.set(0, start);
    visited.set(start, 1);
    int32_t is_labeled = labeled_mask(start) != 0;
    Py_ssize_t head = 0;
    Py_ssize_t tail = 1;
    kf::ArrayView<kf::IType, 1, false> row;
    while (head < tail) {
        if (head % signal_interval == 0 && head && PyErr_CheckSignals() < 0) {
            return {};
        }
        const auto node = static_cast<int32_t>(queue(head++));
        kf::Ref index = kf::Ref::steal(PyLong_FromLong(node));
        if (!index || PyList_Append(nodes.get(), index.get()) < 0) {
            return {};
        }
        kf::Ref fetched = kf::call_method(connections, to_numpy_name, {index.get()});
        if (!fetched || !row.assign(fetched.get())) {
            return {};
        }
        if (row.empty() && fetched.get() == Py_None) {
            raise_none_row(node);
            return {};
        }
        const Py_ssize_t length = row.extent(0);
        for (Py_ssize_t j = 0; j < length; ++j) {
            const int64_t u = row(j);
            if (u < 0 || u >= n) [[unlikely]] {
                raise_bad_neighbour(node, j, u, n);
                return {};
            }
            // Whether a neighbour is new follows no pattern a branch
            // predictor can learn, so the step is written without one: the
            // slot at `tail` is free either way and only a new node keeps it.
            const int fresh = visited(u) != 1;
            if (tail >= slots) [[unlikely]] {
                // Only a marked node enters the queue, so a full queue
                // means every node is marked already, unless something else
                // cleared a mark meanwhile.
                if (!fresh) {
                    continue;
                }
                kf::raise_short_array("the search queue", slots, tail + 1);
                return {};
            }
            queue.set(tail, u);
            tail += fresh;
            visited.set(u, 1);
            if (!is_labeled) {
                is_labeled = fresh & (labeled_mask(u) != 0);
            }
        }
    }
    kf::Ref flag = kf::Ref::steal(PyLong_FromLong(is_labeled));
    if (!flag) {
        return {};
    }
    return kf::Ref::steal(PyTuple_Pack(2, nodes.get(), flag.get()));
}

kf::Ref bfs(int32_t start, Marks& visited, const Marks& labeled_mask, PyObject* connections) {
    kf::Ref result = bfs_body(start, visited, labeled_mask, connections);
    if (!result) {
        kf::add_traceback(bfs_name, source, 1);
    }
    return result;
}

// ------------------------------------------- find_connected_components

bool mark_labelled(Marks& labeled_mask, const kf::ContigView<kf::Int64, 1>& labeled,
                   int32_t count, int32_t n) {
    const Py_ssize_t available = labeled.extent(0);
    if (count > available) {
        PyErr_Format(PyExc_ValueError,
                     "labeled_count is %d but labeled_indices holds %zd entries", count,
                     available);
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        const int64_t index = labeled(i);
        if (index < 0 || index >= n) {
            PyErr_Format(PyExc_ValueError, "labeled_indices[%d] is %lld, outside 0..%d", i,
                         static_cast<long long>(index), n - 1);
            return false;
        }
        labeled_mask.set(index, 1);
    }
    return true;
}

PyObject* find_connected_components(const kf::Arguments& args) {
    PyObject* X = args[0];
    PyObject* connections = args[1];

    int32_t n = 0;
    kf::Ref n_obj = kf::attr(X, n_name);
    if (!n_obj || !kf::to_int32(n_obj.get(), n)) {
        return nullptr;
    }
    Marks visited;
    Marks labeled_mask;
    if (!kf::bind_new_array(visited, zeros_name, n, uint8_name, "visited") ||
        !kf::bind_new_array(labeled_mask, zeros_name, n, uint8_name, "labeled_mask")) {
        return nullptr;
    }
    kf::ContigView<kf::Int64, 1> labeled;
    kf::Ref labeled_obj = kf::attr(X, labeled_indices_name);
    if (!labeled_obj || !labeled.assign(labeled_obj.get())) {
        return nullptr;
    }
    int32_t count = 0;
    kf::Ref count_obj = kf::attr(X, labeled_count_name);
    if (!count_obj || !kf::to_int32(count_obj.get(), count) ||
        !mark_labelled(labeled_mask, labeled, count, n)) {
        return nullptr;
    }

    kf::Ref components = kf::Ref::steal(PyList_New(0));
    if (!components) {
        return nullptr;
    }
    // "vertix" is the name callers have always seen in this message and in
    // the docstring; the spelling is fixed behaviour, not a typo to fix.
    kf::ArrayView<kf::UInt8, 1, true> component_label;
    if (!kf::bind_new_array(component_label, zeros_name, n, uint8_name,
                            "vertix_component_label")) {
        return nullptr;
    }
    for (int32_t v = 0; v < n; ++v) {
        // Many small searches never reach a search's own look for Ctrl-C.
        if (v % signal_interval == 0 && v && PyErr_CheckSignals() < 0) {
            return nullptr;
        }
        if (visited(v) != 0) {
            continue;
        }
        kf::Ref found = bfs(v, visited, labeled_mask, connections);
        if (!found) {
            return nullptr;
        }
        PyObject* nodes = PyTuple_GET_ITEM(found.get(), 0);
        uint8_t flag = 0;
        if (!kf::to_uint8(PyTuple_GET_ITEM(found.get(), 1), flag)) {
            return nullptr;
        }
        const Py_ssize_t size = PyList_GET_SIZE(nodes);
        for (Py_ssize_t k = 0; k < size; ++k) {
            int32_t u = 0;
            if (!kf::to_int32(PyList_GET_ITEM(nodes, k), u)) {
                return nullptr;
            }
            component_label.set(u, flag);
        }
        if (PyList_Append(components.get(), found.get()) < 0) {
            return nullptr;
        }
    }
    return PyTuple_Pack(2, components.get(), component_label.object());
}

const char* const parameters[] = {"X", "connections"};
PyObject* interned[std::size(parameters)];

const kf::FunctionDef function = {
    {"find_connected_components", parameters, 2, interned},
    // The text callers have always read through help(); kept to the letter.
    "find_connected_components(X, connections) -> tuple\n"
    "\n"
    "    Finds the connected components in a graph and flags them based on whether there are any \n"
    "    labeled datapoint associated to them.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    X : _AlgorithmInput\n"
    "        Input data object containing node information and methods to access labeled indices \n"
    "        and other metadata.\n"
    "    \n"
    "    connections : GraphWrapper\n"
    "        An object representing the graph structure.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    tuple\n"
    "        A tuple containing:\n"
    "        - components (list of tuples): A list of connected components where each component is \n"
    "          represented as a tuple `(nodes, is_labeled)`. `nodes` is a list of node indices in the \n"
    "          component, and `is_labeled` is a flag if the component contains at least one labeled datapoint.\n"
    "        - vertix_component_label (np.ndarray): A 1D numpy array where the value at each index \n"
    "          corresponds to the flag whether the vertix belongs to a component with at least labeled datapoint.\n"
    "    ",
    find_connected_components,
    nullptr,
};

const kf::Statement statements[] = {
    kf::import_as("numpy", "np"),
    kf::define(function),
};

const kf::ModuleTable table{"graph_components", qualname, source, statements};

}  // namespace

PyMODINIT_FUNC PyInit_graph_components() { return kf::init(table); }
