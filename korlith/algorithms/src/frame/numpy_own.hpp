// Whether `np` is NumPy itself, with the functions NumPy defines.
//
// Some calls may stand in for what `np.<function>(...)` does, or read more
// into its result, only when the function is NumPy's own: then what it does
// is known.  Anything rebound or patched gets the call as written.
//
// NumPy's own is what the submodules that define the functions held when
// the exec step first ran, not what the `numpy` namespace held then: a
// `numpy.mean` patched before korlith was imported leaves
// `numpy._core.fromnumeric.mean` as NumPy made it, so the two differ and the
// patch is called.  Patching NumPy's internals behind those functions is not
// guarded against.
#pragma once

#include "names.hpp"
#include "numpy_api.hpp"

#include <span>

namespace korlith::frame {

// The functions whose NumPy's own is known, by the names a module calls
// them with.
extern Name array_name;
extern Name asarray_name;
extern Name mean_name;
extern Name unique_name;

// Called by the exec step with the `numpy` it imported; false with an
// exception set only when a lookup failed.  A NumPy laid out otherwise
// than the one korlith knows leaves nothing its own, so every call is made
// as written.
bool record_numpy_own(PyObject* numpy);

// Whether `function`, as found for `np.<name>`, is NumPy's own `<name>` and
// `np` the `numpy` the exec step imported.  Compares objects only, so it
// cannot fail.  A name other than the four above is never NumPy's own.
bool is_numpy_own(PyObject* np, const Name& name, PyObject* function);

enum class Own { yes, no, failed };

// Whether `np` is the `numpy` the exec step imported and its namespace binds
// each of `names` to NumPy's own.  Reads module namespaces only, so a
// stand-in `np` sees no lookup.  `failed` (with the exception set) when a
// lookup raised; `no` leaves no exception set.
Own numpy_namespace_is_own(PyObject* np, std::span<const Name* const> names);

}  // namespace korlith::frame
