// Binding of a call's positional and keyword arguments to parameters.
#pragma once

#include "numpy_api.hpp"

namespace korlith::frame {

inline constexpr Py_ssize_t max_params = 8;

// The parameter list of one function: names in order, the first `required`
// of them without default.
struct Signature {
    const char* function;          // the function's name, for messages
    const char* const* names;      // `count` parameter names
    Py_ssize_t count;
    Py_ssize_t required;
    PyObject** interned = nullptr;  // `count` interned names, made at import
};

// What binding gives the algorithm: one borrowed object per parameter, and
// which of them are the function's own defaults (those are never converted).
struct Arguments {
    PyObject* values[max_params];
    bool defaulted[max_params];

    PyObject* operator[](Py_ssize_t i) const { return values[i]; }
    bool is_default(Py_ssize_t i) const { return defaulted[i]; }
};

// Binds a vectorcall's arguments; `defaults` holds the values of the
// parameters after the required ones.  False with TypeError set on failure.
bool bind_arguments(const Signature& sig, PyObject* defaults, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, Arguments& out);

}  // namespace korlith::frame
