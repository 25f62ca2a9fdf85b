#include "calls.hpp"

#include "module.hpp"

namespace korlith::frame {

Name np_name{"np"};

namespace {

Name dtype_name{"dtype"};

Ref call_with_keyword(PyObject* callable, PyObject* arg, const Name& keyword, PyObject* value) {
    Ref kwnames = Ref::steal(PyTuple_Pack(1, keyword.get()));
    if (!kwnames) {
        return kwnames;
    }
    PyObject* args[] = {arg, value};
    return Ref::steal(PyObject_Vectorcall(callable, args, 1, kwnames.get()));
}

}  // namespace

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
