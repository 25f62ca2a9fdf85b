#include "views.hpp"

#include "ref.hpp"
#include "state.hpp"

#include <utility>

namespace korlith::frame {
namespace {

using detail::Binding;
using detail::ElementInfo;

// Every contiguous view asks for write access, even where it only reads, so
// that read-only memory is refused the same way everywhere.
constexpr int contiguous_flags = PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;

int array_flags(bool writable) {
    return PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
}

// NumPy's private flag for arrays that warn on their first write (results of
// broadcast_arrays and the like).  Its buffer export issues that warning on
// a writable request, so such arrays must not bypass it.
constexpr int numpy_warn_on_write = static_cast<int>(0x80000000u);

// The type of the objects that hand a contiguous view to Python code.
PyTypeObject* exported_type = nullptr;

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

[[gnu::cold, gnu::noinline]] void raise_unexpected_char(unsigned char c) {
    PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'",
                 static_cast<int>(c));
}

// `expected` null: the format already gave its one item, so nothing more
// was expected.
[[gnu::cold, gnu::noinline]] void raise_mismatch(const ElementInfo* expected, const char* got) {
    if (expected != nullptr) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                     expected->name, "'", got);
    } else {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "",
                     "end", "", got);
    }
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

[[gnu::cold, gnu::noinline]] void raise_buffer_error(const char* text) {
    PyErr_SetString(PyExc_BufferError, text);
}

// ---------------------------------------------------------------------------
// Format strings.

bool kind_of(unsigned char c, ValueKind& kind) {
    switch (c) {
    case 'b': case 'h': case 'i': case 'l': case 'q': case 's': case 'p':
        kind = ValueKind::signed_int;
        return true;
    case '?': case 'B': case 'H': case 'I': case 'L': case 'Q':
        kind = ValueKind::unsigned_int;
        return true;
    case 'f': case 'd': case 'g':
        kind = ValueKind::real;
        return true;
    case 'c':
        kind = ValueKind::character;
        return true;
    case 'O':
        kind = ValueKind::object;
        return true;
    case 'P':
        kind = ValueKind::pointer;
        return true;
    default:
        return false;
    }
}

// Sizes with '@' or '^' (or no prefix): those of the C types that Python's
// struct module maps the characters to on this platform.
Py_ssize_t native_size(unsigned char c) {
    switch (c) {
    case '?': case 'c': case 'b': case 'B': case 's': case 'p': return 1;
    case 'h': case 'H': return sizeof(short);
    case 'i': case 'I': return sizeof(int);
    case 'l': case 'L': return sizeof(long);
    case 'q': case 'Q': return sizeof(long long);
    case 'f': return sizeof(float);
    case 'd': return sizeof(double);
    case 'g': return sizeof(long double);
    case 'O': case 'P': return sizeof(void*);
    default: return 0;
    }
}

// Sizes with '=' or '<'; long double has none (the caller refuses 'g').
Py_ssize_t standard_size(unsigned char c) {
    switch (c) {
    case '?': case 'c': case 'b': case 'B': case 's': case 'p': return 1;
    case 'h': case 'H': return 2;
    case 'i': case 'I': case 'l': case 'L': case 'f': return 4;
    case 'q': case 'Q': case 'd': return 8;
    case 'O': case 'P': return sizeof(void*);
    default: return 0;
    }
}

const char* describe(unsigned char c, bool complex) {
    switch (c) {
    case '?': return "'bool'";
    case 'c': return "'char'";
    case 'b': return "'signed char'";
    case 'B': return "'unsigned char'";
    case 'h': return "'short'";
    case 'H': return "'unsigned short'";
    case 'i': return "'int'";
    case 'I': return "'unsigned int'";
    case 'l': return "'long'";
    case 'L': return "'unsigned long'";
    case 'q': return "'long long'";
    case 'Q': return "'unsigned long long'";
    case 'f': return complex ? "'complex float'" : "'float'";
    case 'd': return complex ? "'complex double'" : "'double'";
    case 'g': return complex ? "'complex long double'" : "'long double'";
    case 'T': return "a struct";
    case 'O': return "Python object";
    case 'P': return "a pointer";
    case 's': case 'p': return "a string";
    default: return "unparsable format string";
    }
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// True when `format` describes exactly one item of element type `e`.  A
// null format is the buffer protocol's way of saying "B".
//
// Byte-order prefixes may stand before any item; a repeat count gives that
// many items, so only a count of 1 (or none) can match.  Records ('T') and
// anything else with more structure are refused at their first character.
bool check_format(const char* format, const ElementInfo& e) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(format != nullptr ? format : "B");
    bool standard = false;
    bool have_item = false;
    for (;;) {
        unsigned char c = *p;
        switch (c) {
        case '@': case '^':
            standard = false;
            ++p;
            continue;
        case '=': case '<':
            standard = true;
            ++p;
            continue;
        case '>': case '!':
            raise_value("Big-endian buffer not supported on little-endian compiler");
            return false;
        default:
            break;
        }
        if (c == '\0') {
            break;
        }
        Py_ssize_t count = 1;
        if (is_digit(c)) {
            count = 0;
            do {
                if (count < 1000000) {
                    count = count * 10 + (c - '0');
                }
                c = *++p;
            } while (is_digit(c));
            if (c == '\0') {
                break;
            }
        }
        bool complex = false;
        if (c == 'Z') {
            unsigned char next = p[1];
            if (next != 'f' && next != 'd' && next != 'g') {
                raise_unexpected_char(c);
                return false;
            }
            complex = true;
            c = next;
            ++p;
        }
        ++p;
        if (c == 'T') {
            raise_mismatch(have_item ? nullptr : &e, describe(c, false));
            return false;
        }
        ValueKind kind;
        if (!kind_of(c, kind)) {
            raise_unexpected_char(c);
            return false;
        }
        Py_ssize_t size;
        if (standard) {
            if (c == 'g') {
                raise_value("Python does not define a standard format string size for long "
                            "double ('g')..");
                return false;
            }
            size = standard_size(c);
        } else {
            size = native_size(c);
        }
        if (complex) {
            size *= 2;
        }
        if (count == 0) {
            continue;
        }
        if (have_item) {
            raise_mismatch(nullptr, describe(c, complex));
            return false;
        }
        bool matches = !complex && (kind == e.kind || kind == ValueKind::character) &&
                       size == e.size;
        if (!matches) {
            raise_mismatch(&e, describe(c, complex));
            return false;
        }
        if (count > 1) {
            raise_mismatch(nullptr, describe(c, complex));
            return false;
        }
        have_item = true;
    }
    if (!have_item) {
        raise_mismatch(&e, "end");
        return false;
    }
    return true;
}

// The character NumPy's export gives an aligned, native-order array of a
// builtin type, or 0 for types the direct path leaves to the export.
unsigned char numpy_format_char(int type_num) {
    switch (type_num) {
    case NPY_BOOL: return '?';
    case NPY_BYTE: return 'b';
    case NPY_UBYTE: return 'B';
    case NPY_SHORT: return 'h';
    case NPY_USHORT: return 'H';
    case NPY_INT: return 'i';
    case NPY_UINT: return 'I';
    case NPY_LONG: return 'l';
    case NPY_ULONG: return 'L';
    case NPY_LONGLONG: return 'q';
    case NPY_ULONGLONG: return 'Q';
    case NPY_FLOAT: return 'f';
    case NPY_DOUBLE: return 'd';
    case NPY_LONGDOUBLE: return 'g';
    default: return 0;
    }
}

// The same rule as check_format, for the character NumPy would report.  An
// unaligned array is reported in standard mode ("=q" for a long), which
// gives the same kind and size, so alignment does not change the outcome.
bool numpy_type_matches(int type_num, const ElementInfo& e) {
    unsigned char c = numpy_format_char(type_num);
    ValueKind kind;
    if (c == 0 || !kind_of(c, kind)) {
        return false;
    }
    return (kind == e.kind || kind == ValueKind::character) && native_size(c) == e.size;
}

// ---------------------------------------------------------------------------
// Acquisition.

// Gives an export back without losing an exception that is being raised:
// an exporter's release hook may run Python code.
void give_back(Py_buffer& buf) noexcept {
    if (buf.obj == nullptr) {
        return;
    }
    if (PyErr_Occurred()) {
        PyObject* exc = PyErr_GetRaisedException();
        PyBuffer_Release(&buf);
        PyErr_SetRaisedException(exc);
    } else {
        PyBuffer_Release(&buf);
    }
}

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

// ---------------------------------------------------------------------------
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

bool views_init(PyObject* module) {
    if (exported_type == nullptr) {
        Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &exported_spec, nullptr));
        if (!type) {
            return false;
        }
        // Kept for the life of the process, like the module itself.
        exported_type = reinterpret_cast<PyTypeObject*>(type.release());
    }
    PyBufferProcs* procs = ndarray_type != nullptr ? ndarray_type->tp_as_buffer : nullptr;
    direct_ndarray =
        procs != nullptr && procs->bf_getbuffer != nullptr && procs->bf_releasebuffer == nullptr;
    return true;
}

namespace detail {

void Binding::release_export() noexcept {
    give_back(buf);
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
    buf = other.buf;
    // A simple exporter describes its one dimension with the view's own
    // fields (shape = &len, strides = &itemsize); keep those pointing here.
    if (other.buf.shape == &other.buf.len) {
        buf.shape = &buf.len;
    }
    if (other.buf.strides == &other.buf.itemsize) {
        buf.strides = &buf.itemsize;
    }
    other.buf.obj = nullptr;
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

}  // namespace detail

}  // namespace korlith::frame
