// Interpreter-level traceback entries for native functions.
//
// A failure inside a module would otherwise show only the Python line that
// called it.  Each entry is a synthetic code object and frame, so
// `traceback` and debuggers show which native function the error came from.
#pragma once

#include "numpy_api.hpp"

namespace korlith::frame {

// Adds an entry named `function` to the traceback of the exception being
// raised (which must be set).  Never fails: if the entry cannot be made the
// original exception stays as it was.
void add_traceback(const char* function, const char* filename, int line);

}  // namespace korlith::frame
