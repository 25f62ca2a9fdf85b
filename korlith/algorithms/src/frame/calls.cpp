#include "calls.hpp"

#include "module.hpp"

namespace korlith::frame {
namespace {

Name np_name{"np"};
Name dtype_name{"dtype"};

}  // namespace

Ref call_method(PyObject* obj, const Name& method, std::initializer_list<PyObject*> args) {
    PyObject* stack[8];
    std::size_t n = 0;
    stack[n++] = obj;
    for (PyObject* a : args) {
        stack[n++] = a;
    }
    return Ref::steal(PyObject_VectorcallMethod(method.get(), stack, n, nullptr));
}

Ref numpy_array(const Name& maker, Py_ssize_t count, const Name& dtype) {
    Ref np = global(np_name);
    if (!np) {
        return np;
    }
    Ref function = attr(np.get(), maker);
    if (!function) {
        return function;
    }
    Ref size = Ref::steal(PyLong_FromSsize_t(count));
    if (!size) {
        return size;
    }
    np = global(np_name);
    if (!np) {
        return np;
    }
    Ref type = attr(np.get(), dtype);
    Ref kwnames = Ref::steal(PyTuple_Pack(1, dtype_name.get()));
    if (!type || !kwnames) {
        return Ref();
    }
    PyObject* args[] = {size.get(), type.get()};
    return Ref::steal(PyObject_Vectorcall(function.get(), args, 1, kwnames.get()));
}

}  // namespace korlith::frame
