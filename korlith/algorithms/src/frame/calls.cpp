/*
 * Calls out to Python for native code, handing results back as owned references and failure as an
 * empty Ref or false. The NumPy helpers first find their function through the global `np`, then
 * make a vectorcall. numpy_array_of also inspects the array it gets, to tell a real result from a
 * failure reported as success.
 */
#include "calls.hpp"

#include "module.hpp"
#include "numpy_own.hpp"

namespace korlith::frame {

Name np_name{"np"};

namespace {

Name dtype_name{"dtype"};

Ref call_with_keyword(PyObject* callable, PyObject* arg, const Name& keyword, PyObject* value) {
    Ref kwnames = Ref::steal(PyTuple_Pack(1, keyword.get()));
    if (!kwnames) {
        return kwnames;
    }
    // Keyword values follow the positional ones in a vectorcall, so the count passed is 1 although
    // the array holds two entries; kwnames names the second.
    PyObject* args[] = {arg, value};
    return Ref::steal(PyObject_Vectorcall(callable, args, 1, kwnames.get()));
}

// What the interpreter raises for a failure that set no exception.
[[gnu::cold, gnu::noinline]] void raise_unexplained() {
    // An exception already set, such as a KeyError from the lookup, is left as it is.
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
}

}  // namespace

Ref item(PyObject* obj, PyObject* key) {
    Ref value = Ref::steal(PyObject_GetItem(obj, key));
    if (!value) {
        raise_unexplained();
    }
    return value;
}

bool set_item(PyObject* obj, PyObject* key, PyObject* value) {
    if (PyObject_SetItem(obj, key, value) < 0) {
        raise_unexplained();
        return false;
    }
    return true;
}

Ref numpy_attr(const Name& name) {
    Ref np = global(np_name);
    if (!np) {
        return np;
    }
    return attr(np.get(), name);
}

Ref call_numpy(const Name& function, PyObject* arg, const Name& keyword, PyObject* value) {
    Ref callable = numpy_attr(function);
    if (!callable) {
        return callable;
    }
    return call_with_keyword(callable.get(), arg, keyword, value);
}

Ref numpy_array_of(const Name& function, PyObject* wrapper) {
    Ref np = global(np_name);
    if (!np) {
        return np;
    }
    Ref callable = attr(np.get(), function);
    if (!callable) {
        return callable;
    }
    PyObject* args[] = {wrapper};
    Ref result = Ref::steal(PyObject_Vectorcall(callable.get(), args, 1, nullptr));
    // An empty view is handed over as None, which NumPy's own functions
    // rightly turn into a 0-d object array.
    if (!result || wrapper == Py_None || !PyArray_Check(result.get())) {
        return result;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(result.get());
    // The order matters: the data may be read as an object pointer only once the type is known to
    // be NPY_OBJECT, and zero dimensions mean exactly one element is there to read.
    if (PyArray_NDIM(array) != 0 || PyArray_TYPE(array) != NPY_OBJECT ||
        *static_cast<PyObject**>(PyArray_DATA(array)) != wrapper) {
        return result;
    }
    // Tested with the same `np` and callable the call used, so a rebinding during the call does
    // not change the answer.
    if (is_numpy_own(np.get(), function, callable.get())) {
        PyErr_NoMemory();
        return Ref();
    }
    return result;
}

Ref numpy_array(const Name& maker, Py_ssize_t count, const Name& dtype) {
    Ref function = numpy_attr(maker);
    if (!function) {
        return function;
    }
    Ref size = Ref::steal(PyLong_FromSsize_t(count));
    if (!size) {
        return size;
    }
    Ref type = numpy_attr(dtype);
    if (!type) {
        return type;
    }
    return call_with_keyword(function.get(), size.get(), dtype_name, type.get());
}

void raise_short_array(const char* what, Py_ssize_t length, Py_ssize_t needed) {
    PyErr_Format(PyExc_ValueError, "%s has %zd entries, %zd needed", what, length, needed);
}

}  // namespace korlith::frame
