// Conversions of Python objects to the machine values the algorithms use.
//
// Each returns false with an exception set when the object does not convert.
// Integers go through `__int__` (never `__index__`), so a float truncates
// towards zero; that is what callers of these functions have always seen.
#pragma once

#include "numpy_api.hpp"

#include <cstdint>

namespace korlith::frame {

bool to_int32(PyObject* obj, int32_t& out);
bool to_size(PyObject* obj, uint64_t& out);
bool to_uint8(PyObject* obj, uint8_t& out);
bool to_real(PyObject* obj, double& out);

// The check of an object-typed parameter: None, or an instance of `type`
// (of exactly `type` when `exact`).  `expected` names the type in the
// message.
bool check_argument_type(PyObject* obj, PyTypeObject* type, bool exact, const char* parameter,
                         const char* expected);

}  // namespace korlith::frame
