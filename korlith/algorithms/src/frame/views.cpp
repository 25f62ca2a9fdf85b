// Acquiring a buffer export for a view and binding parameters and locals.
#include "views.hpp"

#include "buffer.hpp"
#include "buffer_format.hpp"
#include "exported.hpp"
#include "ref.hpp"
#include "state.hpp"

#include <utility>

namespace korlith::frame {
namespace {

using detail::Binding;
using detail::contiguous_flags;
using detail::ElementInfo;
using detail::give_back;

int array_flags(bool writable) {
    return PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
}

// NumPy's private flag for arrays that warn on their first write (results of
// broadcast_arrays and the like).  Its buffer export issues that warning on
// a writable request, so such arrays must not bypass it.
constexpr int numpy_warn_on_write = static_cast<int>(0x80000000u);

// Whether an exact ndarray may be bound straight from its fields.  Only when
// NumPy's export has no release hook is dropping our reference the same as
// giving an export back.
bool direct_ndarray = false;

// ---------------------------------------------------------------------------
// Messages.  Kept out of line so the acceptance path stays short.

[[gnu::cold, gnu::noinline]] void raise_value(const char* text) {
    PyErr_SetString(PyExc_ValueError, text);
}

[[gnu::cold, gnu::noinline]] void raise_wrong_ndim(int expected, int got) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                 expected, got);
}

[[gnu::cold, gnu::noinline]] void raise_item_size(Py_ssize_t got, const ElementInfo& e) {
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)", got,
                 got == 1 ? "" : "s", e.name, e.size, e.size == 1 ? "" : "s");
}

[[gnu::cold, gnu::noinline]] void raise_direct_access(int dim) {
    PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.",
                 dim);
}

[[gnu::cold, gnu::noinline]] void raise_incorrect_type(const char* param_name, PyObject* obj) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param_name, "numpy.ndarray", Py_TYPE(obj)->tp_name);
}

[[gnu::cold, gnu::noinline]] void raise_cannot_convert(PyObject* obj) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
                 "numpy.ndarray");
}

// ---------------------------------------------------------------------------
// Acquisition.

// The row-major layout checks of a contiguous view, on a buffer that holds
// at least one byte.
bool check_layout(const Py_buffer& buf, const Py_ssize_t* shape, int nd) {
    for (int d = 0; d < nd; ++d) {
        if (shape[d] > 1) {
            if (buf.strides != nullptr) {
                Py_ssize_t s = buf.strides[d];
                bool bad = d == nd - 1 ? s != buf.itemsize : (s < 0 ? -s : s) < buf.itemsize;
                if (bad) {
                    raise_value("Buffer and memoryview are not contiguous in the same dimension.");
                    return false;
                }
            } else if (buf.suboffsets != nullptr) {
                raise_value("Buffer exposes suboffsets but no strides");
                return false;
            }
        }
        if (buf.suboffsets != nullptr && buf.suboffsets[d] >= 0) {
            raise_direct_access(d);
            return false;
        }
    }
    if (buf.strides != nullptr) {
        Py_ssize_t run = 1;
        for (int d = nd - 1; d >= 0; --d) {
            if (shape[d] > 1 && buf.strides[d] != buf.itemsize * run) {
                raise_value("Buffer not C contiguous.");
                return false;
            }
            run *= shape[d];
        }
    }
    return true;
}

// Requests obj's buffer into the empty binding `b` and validates it.  On
// failure `b` stays empty and the export, if any, has been given back.
bool acquire(Binding& b, PyObject* obj, int flags, int nd, const ElementInfo& e, bool contiguous) {
    Py_buffer& buf = b.buf;
    if (PyObject_GetBuffer(obj, &buf, flags) < 0) {
        buf.obj = nullptr;
        return false;
    }
    struct Guard {
        Py_buffer& buf;
        bool keep = false;
        ~Guard() {
            if (!keep) {
                give_back(buf);
            }
        }
    } guard{buf};

    if (buf.ndim != nd) {
        raise_wrong_ndim(nd, buf.ndim);
        return false;
    }
    if (!check_format(buf.format, e)) {
        return false;
    }
    if (buf.itemsize != e.size) {
        raise_item_size(buf.itemsize, e);
        return false;
    }
    // Strides and shape were requested, but an exporter that leaves them out
    // still describes a row-major block.
    Py_ssize_t shape[2] = {0, 0};
    Py_ssize_t strides[2] = {0, 0};
    for (int d = 0; d < nd; ++d) {
        shape[d] = buf.shape != nullptr ? buf.shape[d] : (d == nd - 1 ? buf.len / e.size : 1);
    }
    if (buf.strides != nullptr) {
        for (int d = 0; d < nd; ++d) {
            strides[d] = buf.strides[d];
        }
    } else {
        Py_ssize_t s = e.size;
        for (int d = nd - 1; d >= 0; --d) {
            strides[d] = s;
            s *= shape[d];
        }
    }
    if (contiguous && buf.len > 0 && !check_layout(buf, shape, nd)) {
        return false;
    }
    b.data = static_cast<char*>(buf.buf);
    for (int d = 0; d < nd; ++d) {
        b.shape[d] = shape[d];
        b.strides[d] = strides[d];
    }
    b.owner = Py_NewRef(obj);
    guard.keep = true;
    return true;
}

// An exact ndarray whose export would pass every check is bound from its own
// fields, sparing the export (which costs more than a whole inner-loop step).
// False leaves `b` empty and the decision to the export.
bool bind_direct(Binding& b, PyObject* obj, int nd, const ElementInfo& e, bool writable) {
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(a) != nd) {
        return false;
    }
    const PyArray_Descr* descr = PyArray_DESCR(a);
    if (!PyArray_ISNBO(descr->byteorder) || !numpy_type_matches(descr->type_num, e)) {
        return false;
    }
    if (writable &&
        (PyArray_FLAGS(a) & (NPY_ARRAY_WRITEABLE | numpy_warn_on_write)) != NPY_ARRAY_WRITEABLE) {
        return false;
    }
    const npy_intp* dims = PyArray_DIMS(a);
    const npy_intp* strides = PyArray_STRIDES(a);
    b.data = PyArray_BYTES(a);
    for (int d = 0; d < nd; ++d) {
        b.shape[d] = dims[d];
        b.strides[d] = strides[d];
    }
    b.owner = Py_NewRef(obj);
    return true;
}

// None, or an ndarray already type-checked, into the empty binding `b`.
bool bind_array(Binding& b, PyObject* obj, int nd, const ElementInfo& e, bool writable) {
    if (obj == Py_None) {
        return true;
    }
    if (direct_ndarray && Py_TYPE(obj) == ndarray_type && bind_direct(b, obj, nd, e, writable)) {
        return true;
    }
    return acquire(b, obj, array_flags(writable), nd, e, false);
}

}  // namespace

bool views_init(PyObject* module) {
    if (!detail::exported_type_init(module)) {
        return false;
    }
    PyBufferProcs* procs = ndarray_type != nullptr ? ndarray_type->tp_as_buffer : nullptr;
    direct_ndarray =
        procs != nullptr && procs->bf_getbuffer != nullptr && procs->bf_releasebuffer == nullptr;
    return true;
}

namespace detail {

void Binding::release_export() noexcept {
    give_back(buf);
    // The holder's own release keeps an exception being raised.
    Py_CLEAR(shared);
    data = nullptr;
    strides[0] = strides[1] = 0;
    shape[0] = shape[1] = 0;
}

void Binding::release_slow() noexcept {
    release_export();
    Py_CLEAR(owner);
}

void Binding::take(Binding& other) noexcept {
    data = other.data;
    strides[0] = other.strides[0];
    strides[1] = other.strides[1];
    shape[0] = other.shape[0];
    shape[1] = other.shape[1];
    owner = std::exchange(other.owner, nullptr);
    move_export(buf, other.buf);
    shared = std::exchange(other.shared, nullptr);
    other.data = nullptr;
    other.strides[0] = other.strides[1] = 0;
    other.shape[0] = other.shape[1] = 0;
}

bool assign_contiguous(Binding& b, PyObject* obj, int nd, const ElementInfo& e) {
    if (obj == Py_None) {
        b.release();
        return true;
    }
    Binding fresh;
    if (!acquire(fresh, obj, contiguous_flags, nd, e, true)) {
        return false;
    }
    b = std::move(fresh);
    return true;
}

bool bind_array_param(Binding& b, PyObject* obj, const char* param_name, int nd,
                      const ElementInfo& e, bool writable) {
    if (obj != Py_None && !PyObject_TypeCheck(obj, ndarray_type)) {
        raise_incorrect_type(param_name, obj);
        return false;
    }
    Binding fresh;
    if (!bind_array(fresh, obj, nd, e, writable)) {
        return false;
    }
    b = std::move(fresh);
    return true;
}

bool assign_array(Binding& b, PyObject* obj, int nd, const ElementInfo& e, bool writable) {
    if (obj != Py_None && !PyObject_TypeCheck(obj, ndarray_type)) {
        raise_cannot_convert(obj);
        return false;
    }
    // The old export goes back before the new request, but the old array
    // stays referenced so the local can fall back to it.
    b.release_export();
    Ref old = Ref::steal(std::exchange(b.owner, nullptr));
    if (bind_array(b, obj, nd, e, writable)) {
        return true;
    }
    PyObject* exc = PyErr_GetRaisedException();
    if (bind_array(b, old ? old.get() : Py_None, nd, e, writable)) {
        PyErr_SetRaisedException(exc);
        return false;
    }
    Py_XDECREF(exc);
    PyErr_Clear();
    raise_value("Buffer acquisition failed on assignment; and then reacquiring the old buffer "
                "failed too!");
    return false;
}

}  // namespace detail

}  // namespace korlith::frame
