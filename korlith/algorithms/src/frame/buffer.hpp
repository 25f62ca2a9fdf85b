// One buffer export, as the views and the objects that share them hold it.
#pragma once

#include "numpy_api.hpp"

namespace korlith::frame::detail {

// Every contiguous view asks for write access, even where it only reads, so
// that read-only memory is refused the same way everywhere.
inline constexpr int contiguous_flags = PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;

// Gives an export back without losing an exception that is being raised:
// an exporter's release hook may run Python code.  Does nothing when `buf`
// holds no export.
inline void give_back(Py_buffer& buf) noexcept {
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

// Moves the export in `from` to `to` (which holds none) and leaves `from`
// holding none.
inline void move_export(Py_buffer& to, Py_buffer& from) noexcept {
    to = from;
    // A simple exporter describes its one dimension with the export's own
    // fields (shape = &len, strides = &itemsize); keep those pointing into
    // the copy.
    if (from.shape == &from.len) {
        to.shape = &to.len;
    }
    if (from.strides == &from.itemsize) {
        to.strides = &to.itemsize;
    }
    from.obj = nullptr;
}

}  // namespace korlith::frame::detail
