// Placeholder until the algorithm lands: the module imports, its function
// refuses every call.
#include "module.hpp"

namespace kf = korlith::frame;

namespace {

PyObject* body(const kf::Arguments&) {
    PyErr_SetString(PyExc_NotImplementedError, "cluster_refine is not built yet");
    return nullptr;
}

const char* const parameters[] = {"points", "labels_in", "metric", "p", "threshold"};
PyObject* interned[sizeof parameters / sizeof parameters[0]];

const kf::FunctionDef function = {
    {"cluster_refine", parameters, sizeof parameters / sizeof parameters[0], 5, interned},
    nullptr,
    body,
    nullptr,
};

const kf::Statement statements[] = {
    kf::import_as("numpy", "np"),
    kf::define(function),
};

const kf::ModuleSpec spec = {"cluster_refine", "korlith.algorithms.src.densegrp.binaries.cluster_refine",
                             "korlith/algorithms/src/densegrp/source/cluster_refine.cpp", statements,
                             sizeof statements / sizeof statements[0]};

}  // namespace

PyMODINIT_FUNC PyInit_cluster_refine() { return kf::init(spec); }
