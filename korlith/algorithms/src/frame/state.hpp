// What the exec step looks up once and every call relies on afterwards.
#pragma once

#include "numpy_api.hpp"

namespace korlith::frame {

// `numpy.ndarray`, as looked up (and size-checked) by the exec step.  It is
// the type that a NumPy-array view and an array-typed parameter require.
extern PyTypeObject* ndarray_type;

}  // namespace korlith::frame
