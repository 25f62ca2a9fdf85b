// Binding of a call's positional and keyword arguments to parameters.
#pragma once

#include "numpy_api.hpp"

#include <cstddef>

namespace korlith::frame {

// The most parameters a function may have: binding fills fixed arrays on
// the stack.  A signature with more does not compile.
inline constexpr std::size_t max_params = 8;

// The parameter list of one function: names in order, the first `required`
// of them without default.  The count is that of the name array, and the
// array of interned names has the same length by construction.
struct Signature {
    template <std::size_t N>
    consteval Signature(const char* function, const char* const (&names)[N], Py_ssize_t required,
                        PyObject* (&interned)[N])
        : function(function),
          names(names),
          count(static_cast<Py_ssize_t>(N)),
          required(required),
          interned(interned) {
        static_assert(N <= max_params, "more parameters than binding holds");
        if (required < 0 || required > count) {
            throw "a signature cannot require more parameters than it has";
        }
    }

    const char* function;          // the function's name, for messages
    const char* const* names;      // `count` parameter names
    Py_ssize_t count;
    Py_ssize_t required;
    PyObject** interned;           // `count` interned names, made at import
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
