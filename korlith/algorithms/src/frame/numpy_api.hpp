// The one way every translation unit of a module reaches the NumPy C API.
//
// A module is made of its own source and the frame's; they share one API
// table.  module.cpp defines it (and imports it in the exec step); every
// other file only refers to it.  Each extension library links its own copy
// of the frame with hidden visibility, so the tables of two modules never
// meet.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL korlith_frame_ARRAY_API
#ifndef KORLITH_FRAME_DEFINES_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
