#include "numpy_own.hpp"

#include "ref.hpp"

#include <cstddef>
#include <iterator>

namespace korlith::frame {

Name array_name{"array"};
Name asarray_name{"asarray"};
Name mean_name{"mean"};
Name unique_name{"unique"};

namespace {

Name multiarray_name{"numpy._core.multiarray"};
Name fromnumeric_name{"numpy._core.fromnumeric"};
Name arraysetops_name{"numpy.lib._arraysetops_impl"};
Name multiarray_1_name{"numpy.core.multiarray"};

struct Function {
    const Name& name;
    // Where NumPy 2 defines it, and where NumPy 1 did or null.  The one-pass
    // tables rely on how NumPy 2 sums, so `mean` and `unique` are only
    // NumPy 2's.
    const Name& module;
    const Name* module_1;
    bool builtin;  // written in C there
    PyObject* own = nullptr;
};

// Kept for the life of the process, like the module itself.
PyObject* numpy_module = nullptr;
Function functions[] = {
    {array_name, multiarray_name, &multiarray_1_name, true},
    {asarray_name, multiarray_name, &multiarray_1_name, true},
    {mean_name, fromnumeric_name, nullptr, false},
    {unique_name, arraysetops_name, nullptr, false},
};

// The object `module` (looked up in sys.modules, never imported) binds to
// `name`, or an empty Ref; an exception is set only when a lookup failed.
Ref defined_in(const Name& module, const Name& name) {
    Ref found = Ref::steal(PyImport_GetModule(module.get()));
    if (!found || !PyModule_CheckExact(found.get())) {
        return Ref();
    }
    PyObject* value = nullptr;
    PyDict_GetItemRef(PyModule_GetDict(found.get()), name.get(), &value);
    return Ref::steal(value);
}

// Names are interned, so a name declared again elsewhere is still the same
// string object.
PyObject* own_function(const Name& name) {
    for (const Function& f : functions) {
        if (f.name.get() == name.get()) {
            return f.own;
        }
    }
    return nullptr;
}

}  // namespace

bool record_numpy_own(PyObject* numpy) {
    if (numpy_module != nullptr || !PyModule_CheckExact(numpy)) {
        return true;
    }
    Ref found[std::size(functions)];
    for (std::size_t i = 0; i < std::size(functions); ++i) {
        const Function& f = functions[i];
        Ref value = defined_in(f.module, f.name);
        if (!value && !PyErr_Occurred() && f.module_1 != nullptr) {
            value = defined_in(*f.module_1, f.name);
        }
        if (PyErr_Occurred()) {
            return false;
        }
        if (value && (!f.builtin || PyCFunction_CheckExact(value.get()))) {
            found[i] = std::move(value);
        }
    }
    for (std::size_t i = 0; i < std::size(functions); ++i) {
        functions[i].own = found[i].release();
    }
    numpy_module = Py_NewRef(numpy);
    return true;
}

bool is_numpy_own(PyObject* np, const Name& name, PyObject* function) {
    const PyObject* own = own_function(name);
    return np == numpy_module && own != nullptr && function == own;
}

Own numpy_namespace_is_own(PyObject* np, std::span<const Name* const> names) {
    if (np == nullptr || np != numpy_module) {
        return Own::no;
    }
    PyObject* namespace_ = PyModule_GetDict(np);
    for (const Name* name : names) {
        // Borrowed, and only compared: the interned key runs no Python code
        // unless someone put a key of their own into NumPy's namespace.
        PyObject* bound = PyDict_GetItemWithError(namespace_, name->get());
        if (bound == nullptr && PyErr_Occurred()) {
            return Own::failed;
        }
        if (bound == nullptr || !is_numpy_own(np, *name, bound)) {
            return Own::no;
        }
    }
    return Own::yes;
}

}  // namespace korlith::frame
