// Whether a buffer's items are of a view's element type.  Used by the
// views alone; modules never call it.
#pragma once

#include "views.hpp"

namespace korlith::frame::detail {

// True when `format` describes exactly one item of element type `e`, else
// false with ValueError set.  A null format is the buffer protocol's way of
// saying "B".
//
// Byte-order prefixes may stand before any item; a repeat count gives that
// many items, so only a count of 1 (or none) can match.  Records ('T') and
// anything else with more structure are refused at their first character.
bool check_format(const char* format, const ElementInfo& e);

// The same rule as check_format, for the format character NumPy's export
// would give an array of type `type_num`; false (with nothing set) for
// types that are left to the export itself.
bool numpy_type_matches(int type_num, const ElementInfo& e);

}  // namespace korlith::frame::detail
