// The objects that hand a contiguous view to Python code, and the export
// they share with the view.
#include "exported.hpp"

#include "buffer.hpp"
#include "ref.hpp"

namespace korlith::frame::detail {
namespace {

PyTypeObject* shared_type = nullptr;
PyTypeObject* exported_type = nullptr;

[[gnu::cold, gnu::noinline]] void raise_buffer_error(const char* text) {
    PyErr_SetString(PyExc_BufferError, text);
}

// ---------------------------------------------------------------------------
// The view's export, once a wrapper shares it.  An exporter is asked once
// per view, however many wrappers are handed out, and has its export back
// when the view and the last of them are gone.  A Python object of its own
// so that the collector sees the reference to the exporter exactly once.

struct SharedExport {
    PyObject_HEAD
    Py_buffer buf;
};

SharedExport* as_shared(PyObject* self) { return reinterpret_cast<SharedExport*>(self); }

int shared_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_shared(self)->buf.obj);
    return 0;
}

void shared_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    give_back(as_shared(self)->buf);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot shared_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&shared_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&shared_traverse)},
    {0, nullptr},
};

PyType_Spec shared_spec = {
    "korlith.korlith_shared_export",
    sizeof(SharedExport),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    shared_slots,
};

// The holder of `b`'s export (borrowed), made on first use: the export
// moves into it and the view keeps a reference instead.  Null with an
// exception set on failure; the view then still holds its export itself.
PyObject* share_export(const Binding& b) {
    if (b.shared == nullptr) {
        PyObject* holder = shared_type->tp_alloc(shared_type, 0);
        if (holder == nullptr) {
            return nullptr;
        }
        move_export(as_shared(holder)->buf, b.buf);
        b.shared = holder;
    }
    return b.shared;
}

// ---------------------------------------------------------------------------
// The object that hands a contiguous view to Python code.  It shares the
// view's export, so the memory outlives the call, and describes the view
// (or one of its rows) over it.

struct Exported {
    PyObject_HEAD
    PyObject* shared;   // the SharedExport, never null once made
    char* data;
    Py_ssize_t len;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
    int ndim;
};

Exported* as_exported(PyObject* self) { return reinterpret_cast<Exported*>(self); }

const Py_buffer& source_of(const Exported* w) { return as_shared(w->shared)->buf; }

// Gives consumers what they ask for when the source export and the layout
// allow it, as a memoryview does: a writable request on read-only memory, a
// contiguity request on a layout without it, or a request without strides
// or shape that cannot be met, is a BufferError.  The views ask their
// exporters for writable memory, so in practice every wrapper is writable.
int exported_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    Exported* w = as_exported(self);
    const Py_buffer& source = source_of(w);
    view->obj = nullptr;
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE && source.readonly != 0) {
        raise_buffer_error("korlith_buffer: underlying buffer is not writable");
        return -1;
    }
    view->buf = w->data;
    view->len = w->len;
    view->readonly = source.readonly;
    view->itemsize = source.itemsize;
    view->format = nullptr;
    if ((flags & PyBUF_FORMAT) == PyBUF_FORMAT) {
        view->format = source.format != nullptr ? source.format : const_cast<char*>("B");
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
    Py_VISIT(as_exported(self)->shared);
    return 0;
}

void exported_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_XDECREF(as_exported(self)->shared);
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

bool make_type(PyTypeObject*& type, PyObject* module, PyType_Spec& spec) {
    if (type != nullptr) {
        return true;
    }
    PyObject* made = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (made == nullptr) {
        return false;
    }
    // Kept for the life of the process, like the module itself.
    type = reinterpret_cast<PyTypeObject*>(made);
    return true;
}

}  // namespace

bool exported_type_init(PyObject* module) {
    return make_type(shared_type, module, shared_spec) &&
           make_type(exported_type, module, exported_spec);
}

PyObject* wrap_contiguous(const Binding& b, int nd, Py_ssize_t row) {
    if (b.owner == nullptr) {
        return Py_NewRef(Py_None);
    }
    Ref self = Ref::steal(exported_type->tp_alloc(exported_type, 0));
    if (!self) {
        return nullptr;
    }
    PyObject* shared = share_export(b);
    if (shared == nullptr) {
        return nullptr;
    }
    Exported* w = as_exported(self.get());
    w->shared = Py_NewRef(shared);
    const Py_ssize_t itemsize = source_of(w).itemsize;
    char* data = b.data;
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
        data += row * b.strides[0];
        w->ndim = 1;
        w->shape[0] = b.shape[1];
        w->strides[0] = itemsize;
        w->len = b.shape[1] * itemsize;
    }
    w->data = data;
    return self.release();
}

}  // namespace korlith::frame::detail
