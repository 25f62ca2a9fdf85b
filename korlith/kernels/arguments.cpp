// The checks every function runs on its arguments before any array is read.
#include "arguments.hpp"

#include "threads.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace korlith::kernels {

// ------------------------------------------------------------ parsing

bool parse(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
           PyObject* kwnames, PyObject** out) {
    const auto count = static_cast<Py_ssize_t>(signature.names.size());
    // Checked first, because the loop below reads only the first `count` positionals and a surplus
    // one would otherwise be dropped in silence.
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)",
                     signature.function, count, nargs);
        return false;
    }
    // Every slot is set before keywords are looked at, so from here on a null slot means "not
    // given yet"; the duplicate and missing tests below rest on that.
    for (Py_ssize_t i = 0; i < count; ++i) {
        out[i] = i < nargs ? args[i] : nullptr;
    }
    // `kwnames` is null, not an empty tuple, when the call has no keywords.
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        // A linear search is enough for a handful of names; stopping at `count` means no name
        // matched.
        while (i < count && PyUnicode_CompareWithASCIIString(key, signature.names[i]) != 0) {
            ++i;
        }
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         signature.function, key);
            return false;
        }
        // A filled slot was taken by a positional argument or by an earlier keyword.
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         signature.function, signature.names[i]);
            return false;
        }
        // In the vectorcall layout keyword values follow the positional ones in `args`. For
        // contract_edges(e, n_jobs=4), nargs is 1 and k is 0, so args[1], the 4, lands in out[1].
        out[i] = args[nargs + k];
    }
    // Required names must come first in `names`, since only the leading `required` slots are
    // tested. An optional slot stays null, and its own check has to accept that.
    for (Py_ssize_t i = 0; i < signature.required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'",
                         signature.function, signature.names[i]);
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------- arrays

namespace {

// The result is the same borrowed reference under another type, so nothing here is released and
// the array lives only as long as the caller's argument.
PyArrayObject* array_of(PyObject* obj, const char* name) {
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a NumPy array, got %.200s", name,
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<PyArrayObject*>(obj);
}

// The shape is fetched only for the message. If fetching it fails, that error is already set and
// is the one the caller sees.
bool check_ndim(PyArrayObject* array, const char* name, int ndim) {
    if (PyArray_NDIM(array) != ndim) {
        Ref shape = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(array), "shape"));
        if (!shape) {
            return false;
        }
        PyErr_Format(PyExc_ValueError, "%s must be %d-D, got shape %S", name, ndim, shape.get());
        return false;
    }
    return true;
}

// The data leaves these checks as a bare pointer and a size, without strides, so elements that are
// not packed in row order would be read from the wrong places.
bool check_contiguous(PyArrayObject* array, const char* name) {
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_Format(PyExc_ValueError, "%s must be C-contiguous; pass np.ascontiguousarray(%s)",
                     name, name);
        return false;
    }
    return true;
}

// Compares kind and byte width, not the NumPy type number, because two C integer types of one
// width have different numbers. Passing the same width twice allows just that width.
bool check_dtype(PyArrayObject* array, const char* name, char kind, int width_a, int width_b,
                 const char* wanted) {
    PyArray_Descr* descr = PyArray_DESCR(array);
    const int width = static_cast<int>(PyDataType_ELSIZE(descr));
    // Byte order needs its own test: a big-endian int64 on a little-endian machine has the right
    // kind and width but would be read as other numbers. Kind 'i' also refuses unsigned integers,
    // which have kind 'u'.
    if (descr->kind != kind || (width != width_a && width != width_b) ||
        !PyArray_ISNOTSWAPPED(array)) {
        PyErr_Format(PyExc_TypeError, "%s must hold %s, got dtype %S", name, wanted,
                     reinterpret_cast<PyObject*>(descr));
        return false;
    }
    return true;
}

// The checks stop at the first failure, so exactly one exception is set. `array` may be non-null
// even then, so callers must go by the returned bool.
bool one_d(PyObject* obj, const char* name, char kind, int width_a, int width_b,
           const char* wanted, PyArrayObject*& array) {
    array = array_of(obj, name);
    return array && check_ndim(array, name, 1) && check_dtype(array, name, kind, width_a, width_b,
                                                              wanted) &&
           check_contiguous(array, name);
}

}  // namespace

bool edges_arg(PyObject* obj, const char* name, Edges& out) {
    PyArrayObject* array = array_of(obj, name);
    if (!array) {
        return false;
    }
    // The dimension count is tested first because a 1-D array has no second dimension to read. An
    // empty edge list passes only as shape (0, 2), not as (0,).
    if (PyArray_NDIM(array) != 2 || PyArray_DIM(array, 1) != 2) {
        Ref shape = Ref::steal(PyObject_GetAttrString(obj, "shape"));
        if (!shape) {
            return false;
        }
        PyErr_Format(PyExc_ValueError, "%s must have shape (m, 2), got shape %S", name,
                     shape.get());
        return false;
    }
    if (!check_dtype(array, name, 'i', 4, 8, "int32 or int64 node ids") ||
        !check_contiguous(array, name)) {
        return false;
    }
    // `m` counts rows and `ends.size` counts ids: three edges give m = 3 and six ids, edge i
    // holding ids 2i and 2i + 1.
    out.m = PyArray_DIM(array, 0);
    out.ends = {PyArray_DATA(array), 2 * out.m,
                static_cast<int>(PyDataType_ELSIZE(PyArray_DESCR(array)))};
    return true;
}

bool ids_arg(PyObject* obj, const char* name, Ids& out) {
    PyArrayObject* array = nullptr;
    if (!one_d(obj, name, 'i', 4, 8, "int32 or int64 values", array)) {
        return false;
    }
    // The pointer is borrowed from the array, and the width is kept so that with_ids can later
    // choose the int32 or int64 reading.
    out = {PyArray_DATA(array), PyArray_DIM(array, 0),
           static_cast<int>(PyDataType_ELSIZE(PyArray_DESCR(array)))};
    return true;
}

bool reals_arg(PyObject* obj, const char* name, const void*& data, Py_ssize_t& size,
               int& width) {
    PyArrayObject* array = nullptr;
    if (!one_d(obj, name, 'f', 4, 8, "float32 or float64 values", array)) {
        return false;
    }
    data = PyArray_DATA(array);
    size = PyArray_DIM(array, 0);
    width = static_cast<int>(PyDataType_ELSIZE(PyArray_DESCR(array)));
    return true;
}

// Does not go through one_d, since two kinds are accepted here and check_dtype compares against
// one. Both are single bytes, so byte order does not matter.
bool mask_arg(PyObject* obj, const char* name, Py_ssize_t length, const uint8_t*& data) {
    PyArrayObject* array = array_of(obj, name);
    if (!array || !check_ndim(array, name, 1)) {
        return false;
    }
    PyArray_Descr* descr = PyArray_DESCR(array);
    if ((descr->kind != 'b' && descr->kind != 'u') || PyDataType_ELSIZE(descr) != 1) {
        PyErr_Format(PyExc_TypeError, "%s must hold bool or uint8 values, got dtype %S", name,
                     reinterpret_cast<PyObject*>(descr));
        return false;
    }
    if (!check_contiguous(array, name)) {
        return false;
    }
    // Kernels get no length with the mask, only the pointer, so this is where its size is tied to
    // the node count.
    if (PyArray_DIM(array, 0) != length) {
        PyErr_Format(PyExc_ValueError, "%s has %zd entries, the graph has %zd nodes", name,
                     PyArray_DIM(array, 0), length);
        return false;
    }
    data = static_cast<const uint8_t*>(PyArray_DATA(array));
    return true;
}

bool optional_mask_arg(PyObject* obj, const char* name, Py_ssize_t length,
                       const uint8_t*& data) {
    // Cleared first, so `data` is null both for a mask left out and for a refused one; the
    // returned bool tells them apart.
    data = nullptr;
    return !obj || obj == Py_None || mask_arg(obj, name, length, data);
}

bool int32_arg(PyObject* obj, const char* name, bool writable, int32_t*& data, Py_ssize_t& size) {
    PyArrayObject* array = nullptr;
    if (!one_d(obj, name, 'i', 4, 4, "int32 values", array)) {
        return false;
    }
    // The raw pointer would bypass NumPy's read-only flag, so the flag has to be honoured here.
    if (writable && !PyArray_ISWRITEABLE(array)) {
        PyErr_Format(PyExc_ValueError, "%s is read-only; it is written in place", name);
        return false;
    }
    data = static_cast<int32_t*>(PyArray_DATA(array));
    size = PyArray_DIM(array, 0);
    return true;
}

namespace {

// A 2-D C-contiguous array of `width`-byte floats, writable when asked.
PyArrayObject* float_table(PyObject* obj, const char* name, int width, const char* wanted,
                           bool writable, Py_ssize_t& rows, Py_ssize_t& columns) {
    PyArrayObject* array = array_of(obj, name);
    if (!array || !check_ndim(array, name, 2) ||
        !check_dtype(array, name, 'f', width, width, wanted) || !check_contiguous(array, name)) {
        return nullptr;
    }
    if (writable && !PyArray_ISWRITEABLE(array)) {
        PyErr_Format(PyExc_ValueError, "%s is read-only; it is written in place", name);
        return nullptr;
    }
    // Set only once all checks have passed; on failure the caller's values stay as they were.
    rows = PyArray_DIM(array, 0);
    columns = PyArray_DIM(array, 1);
    return array;
}

}  // namespace

bool matrix_arg(PyObject* obj, const char* name, const double*& data, Py_ssize_t& rows,
                Py_ssize_t& columns) {
    PyArrayObject* array = float_table(obj, name, 8, "float64 values", false, rows, columns);
    if (!array) {
        return false;
    }
    data = static_cast<const double*>(PyArray_DATA(array));
    return true;
}

bool float32_table_arg(PyObject* obj, const char* name, bool writable, float*& data,
                       Py_ssize_t& rows, Py_ssize_t& columns) {
    PyArrayObject* array = float_table(obj, name, 4, "float32 values", writable, rows, columns);
    if (!array) {
        return false;
    }
    data = static_cast<float*>(PyArray_DATA(array));
    return true;
}

// ------------------------------------------------------------ scalars

namespace {

// The integer value of obj, refusing bools and floats by name.
Ref index_of(PyObject* obj, const char* name) {
    // Python's bool is a subclass of int and would pass the index test, so it is refused by name.
    // Floats have no __index__ and fail the second test.
    if (PyBool_Check(obj) || !PyIndex_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer, got %.200s", name,
                     Py_TYPE(obj)->tp_name);
        return {};
    }
    return Ref::steal(PyNumber_Index(obj));
}

// The integer value of obj as a long long, `overflow` telling the sign of
// one that does not fit; the Python int itself, for messages.
Ref integer_of(PyObject* obj, const char* name, long long& v, int& overflow) {
    Ref value = index_of(obj, name);
    if (!value) {
        return {};
    }
    v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    // -1 is a valid value as well as the error mark, so only a pending exception means failure.
    // Overflow also gives -1 but sets no exception, which leaves its message to the caller.
    if (v == -1 && PyErr_Occurred()) {
        return {};
    }
    return value;
}

}  // namespace

bool count_arg(PyObject* obj, const char* name, int64_t limit, int64_t& out) {
    long long v = 0;
    int overflow = 0;
    Ref value = integer_of(obj, name, v, overflow);
    if (!value) {
        return false;
    }
    // `v` is -1 on overflow of either sign, so it counts only when `overflow` is 0. For 2**70, v
    // is -1 and overflow is 1: this test passes it on and the next one reports it as too large.
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_Format(PyExc_ValueError, "%s must be >= 0, got %S", name, value.get());
        return false;
    }
    // The limit itself is allowed, being a count: with 4-byte ids it is 2**31, and the largest id
    // is then 2**31 - 1.
    if (overflow > 0 || v > limit) {
        PyErr_Format(PyExc_ValueError, "%s is %S, above the %lld nodes these ids can name", name,
                     value.get(), static_cast<long long>(limit));
        return false;
    }
    out = v;
    return true;
}

bool size_arg(PyObject* obj, const char* name, uint64_t& out) {
    Ref value = index_of(obj, name);
    if (!value) {
        return false;
    }
    // Py_False equals the integer 0, so this asks whether the value is negative without creating a
    // zero. The sign is settled here because the unsigned conversion below would report a negative
    // number as a range error too.
    const int sign = PyObject_RichCompareBool(value.get(), Py_False, Py_LT);
    if (sign < 0) {
        return false;
    }
    if (sign) {
        PyErr_Format(PyExc_ValueError, "%s must be >= 0, got %S", name, value.get());
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
    // 2**64 - 1 has the same bits as the error mark, so it is accepted unless an exception is
    // pending. That exception is replaced by one that names the argument.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s is %S, above 2**64 - 1", name, value.get());
        return false;
    }
    out = v;
    return true;
}

bool real_arg(PyObject* obj, const char* name, double& out) {
    // Complex numbers also pass PyNumber_Check, so they are ruled out first. Bools are accepted
    // here, unlike in the integer checks, and NaN and infinities pass through for the caller to
    // judge.
    if (PyComplex_Check(obj) ||
        (!PyFloat_Check(obj) && !PyLong_Check(obj) && !PyNumber_Check(obj))) {
        PyErr_Format(PyExc_TypeError, "%s must be a real number, got %.200s", name,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    // What the object's own conversion raises (KeyboardInterrupt included)
    // reaches the caller as it is, as for the integer arguments.
    out = PyFloat_AsDouble(obj);
    // -1.0 is both a valid result and the error mark, hence the second test.
    return !(out == -1.0 && PyErr_Occurred());
}

bool jobs_arg(PyObject* obj, int& out) {
    // Set before anything can return, so a missing argument and None both mean one thread.
    out = 1;
    if (!obj || obj == Py_None) {
        return true;
    }
    long long v = 0;
    int overflow = 0;
    Ref value = integer_of(obj, "n_jobs", v, overflow);
    if (!value) {
        return false;
    }
    // As in count_arg, `v` is read only when nothing overflowed; zero is refused here as well.
    if (overflow < 0 || (overflow == 0 && v < 1)) {
        PyErr_Format(PyExc_ValueError,
                     "n_jobs must be a thread count >= 1, got %S; counts such as -1 are "
                     "resolved by korlith's public functions",
                     value.get());
        return false;
    }
    // Past any core count, so no kernel ever has that many pieces to give.
    out = overflow > 0 || v > max_threads ? max_threads : static_cast<int>(v);
    return true;
}

// ----------------------------------------- failures without the lock

void Failure::set(PyObject* type, const char* format, ...) noexcept {
    // Needs no interpreter lock: it stores a borrowed exception type and formats with C's printf
    // rules, so Python formats such as %S do not work. Longer messages are cut to fit the buffer,
    // and a later failure replaces an earlier one.
    type_ = type;
    va_list args;
    va_start(args, format);
    std::vsnprintf(message_, sizeof message_, format, args);
    va_end(args);
}

bool Failure::interrupted() noexcept {
    // Once a handler has raised, its exception is kept and no more handlers run, so repeated calls
    // are cheap and cannot overwrite it.
    if (pending_) {
        return true;
    }
    PyEval_RestoreThread(released_);
    if (PyErr_CheckSignals() < 0) {
        // Moved out of the thread state into `pending_`, so that the kernel can unwind without the
        // lock while the exception waits for ok_else_raise.
        pending_ = PyErr_GetRaisedException();
    }
    // Released again even when a handler raised, because without_gil takes the lock back itself,
    // using the state stored here.
    released_ = PyEval_SaveThread();
    return pending_ != nullptr;
}

bool Failure::ok_else_raise() noexcept {
    // A handler's exception comes before a recorded failure. PyErr_SetRaisedException takes over
    // the reference, and the exchange leaves null behind so the destructor does not drop it a
    // second time.
    if (pending_) {
        PyErr_SetRaisedException(std::exchange(pending_, nullptr));
        return false;
    }
    if (!type_) {
        return true;
    }
    // memory() records no text, so Python's own MemoryError is raised in place of an empty
    // message.
    if (type_ == PyExc_MemoryError) {
        PyErr_NoMemory();
    } else {
        PyErr_SetString(type_, message_);
    }
    type_ = nullptr;
    return false;
}

// Called from a catch block while the lock is still released, so it only records the failure and
// leaves the raising to ok_else_raise. The specific types must stay ahead of std::exception, their
// common base, which would otherwise catch them all.
void Failure::from_exception(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        memory();
    } catch (const std::length_error& e) {
        set(PyExc_OverflowError, "the arrays are too large for this machine (%s)", e.what());
    } catch (const std::overflow_error& e) {
        set(PyExc_OverflowError, "%s", e.what());
    } catch (const std::system_error& e) {
        set(PyExc_RuntimeError, "a thread could not start: %s", e.what());
    } catch (const std::exception& e) {
        set(PyExc_RuntimeError, "the kernel failed: %s", e.what());
    } catch (...) {
        set(PyExc_RuntimeError, "the kernel failed with an unknown C++ exception");
    }
}

// The elements are uninitialised, so the caller must write every one before the array reaches
// Python.
Ref new_array(Py_ssize_t length, int type) {
    npy_intp dims[1] = {length};
    return Ref::steal(PyArray_SimpleNew(1, dims, type));
}

// Also uninitialised, and laid out row by row: contract_edges fills its (rows, 2) result through
// one flat pointer, two values per row, and so must write exactly as many pairs as it counted.
Ref new_matrix(Py_ssize_t rows, Py_ssize_t columns, int type) {
    npy_intp dims[2] = {rows, columns};
    return Ref::steal(PyArray_SimpleNew(2, dims, type));
}

}  // namespace korlith::kernels
