// The function object through which Python calls a module's algorithm.
//
// It behaves like a Python function where callers can tell: it has
// `__name__`, `__qualname__`, `__module__`, `__doc__` and `__defaults__`,
// takes positional and keyword arguments through vectorcall and the generic
// call, and binds to the instance when stored on a class.
#pragma once

#include "binder.hpp"
#include "numpy_api.hpp"

namespace korlith::frame {

struct FunctionDef {
    Signature signature;
    const char* doc;
    // The algorithm, given the bound arguments; a new reference, or null
    // with an exception set.
    PyObject* (*body)(const Arguments& args);
    // Builds the defaults tuple once, at import; null for "no defaults".
    PyObject* (*make_defaults)();
};

// Creates the function object type; the exec step calls it once.
bool function_type_init();

// A new function object for `def`, whose `__module__` is `module_name`;
// `source` is the file its traceback entries name.
PyObject* make_function(const FunctionDef& def, const char* module_name, const char* source);

}  // namespace korlith::frame
