// Argument checking shared by every function of the module: a small keyword
// parser, the array checks with their messages, the scalar conversions, and
// the way a failure found without the interpreter lock reaches the caller.
//
// Every check names the argument and the value it got, and runs before any
// array is read, so a kernel may trust what it is given.
#pragma once

#include "numpy_api.hpp"
#include "ref.hpp"

#include <cstdint>
#include <new>
#include <span>

namespace korlith::kernels {

using frame::Ref;

// ------------------------------------------------------------ parsing

struct Signature {
    const char* function;
    std::span<const char* const> names;
    Py_ssize_t required;
};

// Fills out[i] with the borrowed argument for names[i], or nullptr where an
// optional one was left out.
bool parse(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
           PyObject* kwnames, PyObject** out);

// ------------------------------------------------------------- arrays

// An array of node ids, 4 or 8 bytes wide, read as int64.
struct Ids {
    const void* data = nullptr;
    Py_ssize_t size = 0;
    int width = 8;
};

// An (m, 2) edge array: `size` is 2m, endpoints side by side.
struct Edges {
    Ids ends;
    Py_ssize_t m = 0;
};

bool edges_arg(PyObject* obj, const char* name, Edges& out);
// A 1-D array of int32 or int64 (any contiguity is refused but C order).
bool ids_arg(PyObject* obj, const char* name, Ids& out);
// A 1-D C-contiguous array of float32 or float64; `width` is 4 or 8.
bool reals_arg(PyObject* obj, const char* name, const void*& data, Py_ssize_t& size,
               int& width);
// A 1-D C-contiguous bool or uint8 array of the given length.
bool mask_arg(PyObject* obj, const char* name, Py_ssize_t length, const uint8_t*& data);
// A 1-D C-contiguous int32 array, writable when asked.
bool int32_arg(PyObject* obj, const char* name, bool writable, int32_t*& data, Py_ssize_t& size);
// A 2-D C-contiguous float64 array.
bool matrix_arg(PyObject* obj, const char* name, const double*& data, Py_ssize_t& rows,
                Py_ssize_t& columns);

// ------------------------------------------------------------ scalars

// A node count: an integer in 0..limit.
bool count_arg(PyObject* obj, const char* name, int64_t limit, int64_t& out);
// A sweep limit: a non-negative integer up to 2**64 - 1.
bool size_arg(PyObject* obj, const char* name, uint64_t& out);
bool real_arg(PyObject* obj, const char* name, double& out);
// A thread count in scikit-learn's sense: None or 1 is one thread, -1 all
// cores, -2 all but one, and so on; 0 is refused.
bool jobs_arg(PyObject* obj, int& out);

// The id a width can name at most, plus one.
constexpr int64_t id_limit(int width) {
    return width == 4 ? int64_t{1} << 31 : INT64_MAX;
}

// Calls f with the ids as a typed pointer.
template <class F>
decltype(auto) with_ids(const Ids& ids, F&& f) {
    if (ids.width == 4) {
        return f(static_cast<const int32_t*>(ids.data));
    }
    return f(static_cast<const int64_t*>(ids.data));
}

// ----------------------------------------- failures without the lock

// What went wrong in a region that runs without the interpreter lock, kept
// as plain data (no allocation) and raised once the lock is held again.
class Failure {
public:
    [[gnu::format(printf, 3, 4)]] void set(PyObject* type, const char* format, ...) noexcept;
    void memory() noexcept { type_ = PyExc_MemoryError; message_[0] = '\0'; }
    bool failed() const noexcept { return type_ != nullptr; }
    // Sets the exception; false if there was one.
    bool raise() const noexcept;

private:
    PyObject* type_ = nullptr;
    char message_[320] = {};
};

// Runs `work(failure)` with the interpreter lock released.  std::bad_alloc
// becomes MemoryError; no C++ exception leaves.  True when nothing failed.
template <class F>
bool without_gil(F&& work) noexcept {
    Failure failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        work(failure);
    } catch (const std::bad_alloc&) {
        failure.memory();
    } catch (...) {
        failure.set(PyExc_RuntimeError, "a worker thread could not run");
    }
    Py_END_ALLOW_THREADS
    return failure.raise();
}

// A new 1-D array, or nullptr with MemoryError set.
Ref new_array(Py_ssize_t length, int type);
Ref new_matrix(Py_ssize_t rows, Py_ssize_t columns, int type);

template <class T>
T* data_of(const Ref& array) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

}  // namespace korlith::kernels
