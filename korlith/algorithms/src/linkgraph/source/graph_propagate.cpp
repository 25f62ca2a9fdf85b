// Placeholder until the algorithm lands: the module imports, its function
// refuses every call.
#include "module.hpp"

namespace kf = korlith::frame;

namespace {

PyObject* body(const kf::Arguments&) {
    PyErr_SetString(PyExc_NotImplementedError, "weighted_label_propagation is not built yet");
    return nullptr;
}

const char* const parameters[] = {"connections", "weights", "initial_labels"};
PyObject* interned[sizeof parameters / sizeof parameters[0]];

const kf::FunctionDef function = {
    {"weighted_label_propagation", parameters, sizeof parameters / sizeof parameters[0], 3, interned},
    nullptr,
    body,
    nullptr,
};

const kf::Statement statements[] = {
    kf::import_as("numpy", "np"),
    kf::define(function),
};

const kf::ModuleSpec spec = {"graph_propagate", "korlith.algorithms.src.linkgraph.binaries.graph_propagate",
                             "korlith/algorithms/src/linkgraph/source/graph_propagate.cpp", statements,
                             sizeof statements / sizeof statements[0]};

}  // namespace

PyMODINIT_FUNC PyInit_graph_propagate() { return kf::init(spec); }
