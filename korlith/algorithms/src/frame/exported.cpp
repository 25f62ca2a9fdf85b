// The type of the objects that hand a contiguous view to Python code.
#include "exported.hpp"

#include "buffer.hpp"
#include "ref.hpp"

namespace korlith::frame::detail {
namespace {

PyTypeObject* exported_type = nullptr;

[[gnu::cold, gnu::noinline]] void raise_buffer_error(const char* text) {
    PyErr_SetString(PyExc_BufferError, text);
}

// The object that hands a contiguous view to Python code.  It holds an
// export of its own from the view's exporter, so the memory outlives the
// call, and describes the view (or one of its rows) over that export.
struct Exported {
    PyObject_HEAD
    Py_buffer source;
    char* data;
    Py_ssize_t len;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
    int ndim;
};

Exported* as_exported(PyObject* self) { return reinterpret_cast<Exported*>(self); }

// Gives consumers what they ask for when the layout allows it, as a
// memoryview does: a contiguity request on a layout without it, or a
// request without strides or shape that cannot be met, is a BufferError.
int exported_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    Exported* w = as_exported(self);
    view->obj = nullptr;
    view->buf = w->data;
    view->len = w->len;
    view->readonly = 0;
    view->itemsize = w->source.itemsize;
    view->format = nullptr;
    if ((flags & PyBUF_FORMAT) == PyBUF_FORMAT) {
        view->format = w->source.format != nullptr ? w->source.format : const_cast<char*>("B");
    }
    view->ndim = w->ndim;
    view->shape = w->shape;
    view->strides = w->strides;
    view->suboffsets = nullptr;
    view->internal = nullptr;

    const bool c_contiguous = PyBuffer_IsContiguous(view, 'C') != 0;
    if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c_contiguous) {
        raise_buffer_error("korlith_buffer: underlying buffer is not C-contiguous");
        return -1;
    }
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !PyBuffer_IsContiguous(view, 'F')) {
        raise_buffer_error("korlith_buffer: underlying buffer is not Fortran contiguous");
        return -1;
    }
    if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS &&
        !PyBuffer_IsContiguous(view, 'A')) {
        raise_buffer_error("korlith_buffer: underlying buffer is not contiguous");
        return -1;
    }
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES) {
        if (!c_contiguous) {
            raise_buffer_error("korlith_buffer: underlying buffer is not C-contiguous");
            return -1;
        }
        view->strides = nullptr;
    }
    if ((flags & PyBUF_ND) != PyBUF_ND) {
        if (view->format != nullptr) {
            raise_buffer_error(
                "korlith_buffer: cannot cast to unsigned bytes if the format flag is present");
            return -1;
        }
        view->ndim = 1;
        view->shape = nullptr;
    }
    view->obj = Py_NewRef(self);
    return 0;
}

int exported_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_exported(self)->source.obj);
    return 0;
}

void exported_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    give_back(as_exported(self)->source);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot exported_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&exported_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&exported_traverse)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&exported_getbuffer)},
    {0, nullptr},
};

// The package as module part: a type name without one has no `__module__`,
// which the interpreter warns about when the type is made.
PyType_Spec exported_spec = {
    "korlith.korlith_buffer",
    sizeof(Exported),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    exported_slots,
};

}  // namespace

bool exported_type_init(PyObject* module) {
    if (exported_type != nullptr) {
        return true;
    }
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &exported_spec, nullptr));
    if (!type) {
        return false;
    }
    // Kept for the life of the process, like the module itself.
    exported_type = reinterpret_cast<PyTypeObject*>(type.release());
    return true;
}

// Every contiguous view asks for the same, so the exporter describes the
// same block again.
PyObject* wrap_contiguous(const Binding& b, int nd, Py_ssize_t row) {
    if (b.owner == nullptr) {
        return Py_NewRef(Py_None);
    }
    Ref self = Ref::steal(exported_type->tp_alloc(exported_type, 0));
    if (!self) {
        return nullptr;
    }
    Exported* w = as_exported(self.get());
    if (PyObject_GetBuffer(b.owner, &w->source, contiguous_flags) < 0) {
        w->source.obj = nullptr;
        return nullptr;
    }
    // The exporter already holds an export for the view, so it gives the
    // same block again; anything else would leave the offsets meaningless.
    if (w->source.len != b.buf.len || w->source.itemsize != b.buf.itemsize) {
        raise_buffer_error("korlith_buffer: the exporter gave a different buffer");
        return nullptr;
    }
    Py_ssize_t offset = b.data - static_cast<char*>(b.buf.buf);
    const Py_ssize_t itemsize = w->source.itemsize;
    if (row < 0) {
        w->ndim = nd;
        Py_ssize_t count = 1;
        for (int d = 0; d < nd; ++d) {
            w->shape[d] = b.shape[d];
            w->strides[d] = b.strides[d];
            count *= b.shape[d];
        }
        w->len = count * itemsize;
    } else {
        offset += row * b.strides[0];
        w->ndim = 1;
        w->shape[0] = b.shape[1];
        w->strides[0] = itemsize;
        w->len = b.shape[1] * itemsize;
    }
    w->data = static_cast<char*>(w->source.buf) + offset;
    return self.release();
}

}  // namespace korlith::frame::detail
