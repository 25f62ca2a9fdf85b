// The NumPy C API as this module's translation units see it: one API table,
// defined by module.cpp and imported in its exec step.  The symbol is this
// module's own, so it never meets the table of another korlith module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL korlith_kernels_ARRAY_API
#ifndef KORLITH_KERNELS_DEFINES_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
