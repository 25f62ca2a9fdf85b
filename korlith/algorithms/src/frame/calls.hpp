// Calls back into Python that more than one module makes.
#pragma once

#include "names.hpp"
#include "numpy_api.hpp"
#include "ref.hpp"

#include <initializer_list>

namespace korlith::frame {

inline Ref attr(PyObject* obj, const Name& name) {
    return Ref::steal(PyObject_GetAttr(obj, name.get()));
}

// `obj.method(*args)`, looking the method up anew on every call; the bound
// method object is never made.
Ref call_method(PyObject* obj, const Name& method, std::initializer_list<PyObject*> args);

// `np.<maker>(count, dtype=np.<dtype>)`, with `np` looked up in the module
// namespace at each call, in the order Python would evaluate it.
Ref numpy_array(const Name& maker, Py_ssize_t count, const Name& dtype);

}  // namespace korlith::frame
