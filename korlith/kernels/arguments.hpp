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
#include <exception>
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
// A 2-D C-contiguous float32 array, writable when asked.
bool float32_table_arg(PyObject* obj, const char* name, bool writable, float*& data,
                       Py_ssize_t& rows, Py_ssize_t& columns);
// A mask of `length` entries that may be left out (nullptr or None): then
// `data` stays nullptr.
bool optional_mask_arg(PyObject* obj, const char* name, Py_ssize_t length, const uint8_t*& data);

// ------------------------------------------------------------ scalars

// A node count: an integer in 0..limit.
bool count_arg(PyObject* obj, const char* name, int64_t limit, int64_t& out);
// A sweep limit: a non-negative integer up to 2**64 - 1.
bool size_arg(PyObject* obj, const char* name, uint64_t& out);
bool real_arg(PyObject* obj, const char* name, double& out);
// A thread count: None is 1, any other value an integer >= 1.  Counts
// such as -1 ("every processor") are resolved in Python, where the
// process's affinity and CPU quota are known; here a count is taken as
// given, and each kernel uses no more threads than its work has pieces.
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

// Calls f with a float32 or float64 array (`width` 4 or 8) as a typed pointer.
template <class F>
decltype(auto) with_reals(const void* data, int width, F&& f) {
    if (width == 4) {
        return f(static_cast<const float*>(data));
    }
    return f(static_cast<const double*>(data));
}

// ----------------------------------------- failures without the lock

// What went wrong in a region that runs without the interpreter lock, kept
// as plain data (no allocation) and raised once the lock is held again, or
// the exception a signal handler raised during the region.
class Failure {
public:
    Failure() noexcept = default;
    Failure(const Failure&) = delete;
    Failure& operator=(const Failure&) = delete;
    ~Failure() { Py_XDECREF(pending_); }  // only ever set with the lock held

    [[gnu::format(printf, 3, 4)]] void set(PyObject* type, const char* format, ...) noexcept;
    void memory() noexcept { type_ = PyExc_MemoryError; message_[0] = '\0'; }
    bool failed() const noexcept { return type_ != nullptr || pending_ != nullptr; }

    // Takes the interpreter lock for a moment and runs the Python signal
    // handlers (Ctrl-C's among them).  True, with the handler's exception
    // kept, when one raised: the work should stop.  Only the thread that
    // entered without_gil may call it, and only where the caller's arrays
    // may change under it, since a handler can write to them.
    bool interrupted() noexcept;

    // True when nothing failed; otherwise sets the exception, once, and
    // returns false.
    bool ok_else_raise() noexcept;

private:
    template <class F>
    friend bool without_gil(F&& work) noexcept;
    void from_exception(std::exception_ptr error) noexcept;

    PyObject* type_ = nullptr;
    PyObject* pending_ = nullptr;
    PyThreadState* released_ = nullptr;
    char message_[320] = {};
};

// Runs `work(failure)` with the interpreter lock released.  A C++ exception
// that leaves it becomes the Python error it stands for (no memory:
// MemoryError; a size past what the types hold: OverflowError; a thread
// that could not start: RuntimeError); none crosses into the interpreter.
// True when nothing failed.
template <class F>
bool without_gil(F&& work) noexcept {
    Failure failure;
    failure.released_ = PyEval_SaveThread();
    try {
        work(failure);
    } catch (...) {
        failure.from_exception(std::current_exception());
    }
    PyEval_RestoreThread(failure.released_);
    return failure.ok_else_raise();
}

// A new 1-D array, or nullptr with MemoryError set.
Ref new_array(Py_ssize_t length, int type);
Ref new_matrix(Py_ssize_t rows, Py_ssize_t columns, int type);

template <class T>
T* data_of(const Ref& array) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

}  // namespace korlith::kernels
