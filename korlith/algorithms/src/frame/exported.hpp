// The objects through which a contiguous view is handed to Python code.
// Used by the views alone; modules reach it through ContigView::to_python.
#pragma once

#include "views.hpp"

namespace korlith::frame::detail {

// Creates the wrapper type once per process; false with an exception set.
bool exported_type_init(PyObject* module);

}  // namespace korlith::frame::detail
