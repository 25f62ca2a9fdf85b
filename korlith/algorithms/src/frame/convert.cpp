#include "convert.hpp"

#include "ref.hpp"

#include <climits>

namespace korlith::frame {
namespace {

// Turns a non-int into an int through its type's `__int__` slot.  Returns a
// new reference to an int (or int subclass instance), or null with an
// exception set.
Ref integer_of(PyObject* obj) {
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
        }
        return Ref();
    }
    Ref result = Ref::steal(nb->nb_int(obj));
    if (!result || PyLong_CheckExact(result.get())) {
        return result;
    }
    if (PyLong_Check(result.get())) {
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  "
                             "The ability to return an instance of a strict subclass of int "
                             "is deprecated, and may be removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) < 0) {
            return Ref();
        }
        return result;
    }
    PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                 Py_TYPE(result.get())->tp_name);
    return Ref();
}

// Applies `convert` to obj itself when it is an int, else to its `__int__`.
template <class Convert>
bool through_int(PyObject* obj, Convert convert) {
    if (PyLong_Check(obj)) {
        return convert(obj);
    }
    Ref value = integer_of(obj);
    return value && convert(value.get());
}

// The sign of an int without converting it to a bounded machine value.
bool is_negative(PyObject* value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow < 0 || (overflow == 0 && v < 0);
}

}  // namespace

bool to_int32(PyObject* obj, int32_t& out) {
    return through_int(obj, [&](PyObject* value) {
        int v = PyLong_AsInt(value);
        if (v == -1 && PyErr_Occurred()) {
            return false;
        }
        out = v;
        return true;
    });
}

bool to_size(PyObject* obj, uint64_t& out) {
    return through_int(obj, [&](PyObject* value) {
        if (is_negative(value)) {
            PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
            return false;
        }
        unsigned long long v = PyLong_AsUnsignedLongLong(value);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            return false;
        }
        out = v;
        return true;
    });
}

// The messages name NumPy's C type, "npy_uint8", as they always have;
// callers match on that text, so it stays although the type is uint8_t.
bool to_uint8(PyObject* obj, uint8_t& out) {
    return through_int(obj, [&](PyObject* value) {
        if (is_negative(value)) {
            PyErr_SetString(PyExc_OverflowError, "can't convert negative value to npy_uint8");
            return false;
        }
        unsigned long long v = PyLong_AsUnsignedLongLong(value);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            v = ULLONG_MAX;
        }
        if (v > UINT_MAX) {
            PyErr_SetString(PyExc_OverflowError,
                            "Python int too large to convert to C unsigned int");
            return false;
        }
        if (v > 255) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to npy_uint8");
            return false;
        }
        out = static_cast<uint8_t>(v);
        return true;
    });
}

bool to_real(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) {
        return false;
    }
    out = v;
    return true;
}

bool check_argument_type(PyObject* obj, PyTypeObject* type, bool exact, const char* parameter,
                         const char* expected) {
    if (obj == Py_None || Py_IS_TYPE(obj, type) || (!exact && PyObject_TypeCheck(obj, type))) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 parameter, expected, Py_TYPE(obj)->tp_name);
    return false;
}

}  // namespace korlith::frame
