// Calls back into Python that more than one module makes.
#pragma once

#include "names.hpp"
#include "numpy_api.hpp"
#include "ref.hpp"

#include <cstddef>

namespace korlith::frame {

// The module-level name every module imports NumPy as.  A call looks it up
// anew each time, as Python code would, so a rebound `np` is honoured.
extern Name np_name;

inline Ref attr(PyObject* obj, const Name& name) {
    return Ref::steal(PyObject_GetAttr(obj, name.get()));
}

// `obj[key]` and `obj[key] = value`.  NumPy's boolean indexing can fail
// without setting an exception when memory runs out; Python code then sees
// the interpreter's SystemError, and so does the caller here.
Ref item(PyObject* obj, PyObject* key);
bool set_item(PyObject* obj, PyObject* key, PyObject* value);

// `obj.method(*args)`, looking the method up anew on every call; the bound
// method object is never made.  The argument stack is sized by the call
// site, so it has no limit to overrun.
template <std::size_t N>
Ref call_method(PyObject* obj, const Name& method, PyObject* const (&args)[N]) {
    PyObject* stack[N + 1];
    stack[0] = obj;
    for (std::size_t i = 0; i < N; ++i) {
        stack[i + 1] = args[i];
    }
    return Ref::steal(PyObject_VectorcallMethod(method.get(), stack, N + 1, nullptr));
}

inline Ref call_method(PyObject* obj, const Name& method) {
    PyObject* stack[] = {obj};
    return Ref::steal(PyObject_VectorcallMethod(method.get(), stack, 1, nullptr));
}

// `np.<name>`, with `np` looked up in the module namespace now.
Ref numpy_attr(const Name& name);

// `np.<function>(*args)`: the function is looked up as numpy_attr does,
// after the arguments are made, which no caller can tell apart from the
// order Python evaluates them in.
template <std::size_t N>
Ref call_numpy(const Name& function, PyObject* const (&args)[N]) {
    Ref callable = numpy_attr(function);
    if (!callable) {
        return callable;
    }
    return Ref::steal(PyObject_Vectorcall(callable.get(), args, N, nullptr));
}

// `np.<function>(arg, <keyword>=value)`.
Ref call_numpy(const Name& function, PyObject* arg, const Name& keyword, PyObject* value);

// `np.<function>(wrapper)`, for the NumPy functions that make an array over
// a view's wrapper (`asarray`, `array`).  NumPy turns a failed buffer
// request, as under memory exhaustion, into a 0-d object array around the
// wrapper and reports success; when the function is NumPy's own
// (numpy_own.hpp), that is raised as the MemoryError it stands for.
Ref numpy_array_of(const Name& function, PyObject* wrapper);

// `np.<maker>(count, dtype=np.<dtype>)`, with `np` looked up in the module
// namespace at each use, in the order Python would evaluate it.
Ref numpy_array(const Name& maker, Py_ssize_t count, const Name& dtype);

// ValueError naming an array that came back from `np` with fewer entries
// than the call needs.
[[gnu::cold, gnu::noinline]] void raise_short_array(const char* what, Py_ssize_t length,
                                                    Py_ssize_t needed);

// Binds `view` to a fresh `np.<maker>(count, dtype=np.<dtype>)` and checks
// that it has `count` entries at least: a rebound `np` could hand back
// fewer.  `what` names the array in the message.  On failure the view keeps
// what it held.
template <class View>
bool bind_new_array(View& view, const Name& maker, Py_ssize_t count, const Name& dtype,
                    const char* what) {
    if (!view.assign(numpy_array(maker, count, dtype).get())) {
        return false;
    }
    if (view.extent(0) < count) {
        raise_short_array(what, view.extent(0), count);
        return false;
    }
    return true;
}

}  // namespace korlith::frame
