// The create and exec steps.
//
// State is process-wide on purpose: the module refuses a second interpreter
// (the guard below) and re-initialisation, so one module object, created
// once, is all there is.  It lives until the process ends; a failed exec
// step forgets it, so the next import starts again from the create step.
#define KORLITH_FRAME_DEFINES_NUMPY_API
#include "module.hpp"

#include "numpy_own.hpp"
#include "state.hpp"
#include "traceback.hpp"
#include "views.hpp"

#define NO_IMPORT_UFUNC
#include <numpy/ufuncobject.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace korlith::frame {

// Builds the one Python module that a ModuleTable describes. init() only fills in the definition
// and hands it to the interpreter, which then calls create() for a module object and exec() to
// fill it. exec() runs its steps in a fixed order, from version check and name interning through
// NumPy's C API and the type checks to the table's statements, which put imports and functions in
// the module's dictionary. The helpers report failure as false or an empty Ref, and exec() alone
// rolls the shared state back. global() and module_globals() read the dictionaries exec()
// recorded, so they depend on it having started.
PyTypeObject* ndarray_type = nullptr;

namespace {

// Set by init() before the interpreter can call create() or exec(), which read it without a null
// check. Only the address is kept, so the table must live as long as the module.
const ModuleTable* module_table = nullptr;
// The interpreter that first ran create(); -1 while none has. It is never reset, so a failed exec
// step does not free the process for another interpreter.
int64_t interpreter_id = -1;
PyObject* module_object = nullptr;   // strong, once the exec step has started
PyObject* module_dict = nullptr;     // borrowed from module_object
PyObject* builtins_dict = nullptr;   // strong

constexpr int built_for_major = 3;
constexpr int built_for_minor = 13;

// Static, like the definition below, because the interpreter goes on using both after init() has
// returned. The three places are create, exec and the zero entry that ends the list.
PyModuleDef_Slot slots[3];
PyModuleDef definition = {PyModuleDef_HEAD_INIT};

// ---------------------------------------------------------------- create

bool copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                         bool skip_none) {
    // The lookup answers 1 for found, 0 for missing and -1 for an error. A missing attribute
    // counts as success and leaves `to` unset in the dictionary; only -1 makes the caller give up.
    PyObject* value = nullptr;
    int found = PyObject_GetOptionalAttrString(spec, from, &value);
    if (found <= 0) {
        return found == 0;
    }
    Ref owned = Ref::steal(value);
    if (skip_none && value == Py_None) {
        return true;
    }
    return PyDict_SetItemString(dict, to, value) == 0;
}

// Py_mod_create step: returns a new reference to the module, still without its contents, or null
// with an exception set. The checks run in order: the interpreter must match before an existing
// module object may be shared.
PyObject* create(PyObject* spec, PyModuleDef*) {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) {
        // -1 from PyInterpreterState_GetID() is an error with its exception already set. Storing
        // it would also look like "no interpreter yet" on the next call.
        if (current == -1) {
            return nullptr;
        }
        interpreter_id = current;
    } else if (current != interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // After a successful import a further create step gets the same object back, and exec()
    // recognises it and does nothing. The new reference is the caller's; module_object keeps its
    // own.
    if (module_object != nullptr) {
        return Py_NewRef(module_object);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get());
    // `__path__` alone skips None: a spec that is not a package has None for its search locations,
    // and a module that has `__path__` at all is taken for a package. The other three are copied
    // even when None.
    if (!copy_spec_attribute(spec, dict, "loader", "__loader__", false) ||
        !copy_spec_attribute(spec, dict, "origin", "__file__", false) ||
        !copy_spec_attribute(spec, dict, "parent", "__package__", false) ||
        !copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", true)) {
        return nullptr;
    }
    return module.release();
}

// ------------------------------------------------------------------ exec

bool check_version() {
    // Py_Version packs the version in hex bytes, major on top: 0x030D01F0 gives 0x03 = 3 and 0x0D
    // = 13, which matches. The micro version in the next byte is not compared.
    const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == built_for_major && minor == built_for_minor) {
        return true;
    }
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  built_for_major, built_for_minor, module_table->qualname, "does not match",
                  major, minor);
    // A mismatch only warns and loading goes on. PyErr_WarnEx() returns nonzero when the warning
    // filters turn the warning into an exception, and only then does the check fail.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

bool import_numpy() {
    // NumPy's import_array macros (PyArray_ImportNumPyAPI among them) print
    // the failure to stderr and leave it in sys.last_exc; the importer is
    // to see the one ImportError below and nothing else.
    if (_import_array() >= 0) {
        return true;
    }
    PyErr_Clear();
    // The wording, "cimporting" and the stale module name included, is what
    // importers have always seen and match on; it is fixed, not a slip.
    PyErr_SetString(PyExc_ImportError,
                    "numpy.core.multiarray failed to import (auto-generated because you didn't "
                    "call 'numpy.import_array()' after cimporting numpy; use "
                    "'<void>numpy._import_array' to disable if you are certain you don't need "
                    "it).");
    return false;
}

bool enter_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    // 1 when the name is there, 0 when not, -1 on error. An entry already present is kept, even if
    // it is another object, and counts as success.
    int present = PyDict_ContainsString(modules, module_table->qualname);
    if (present != 0) {
        return present > 0;
    }
    return PyDict_SetItemString(modules, module_table->qualname, module) == 0;
}

enum class Larger { warn, accept };

// Looks up a type that the module was compiled against and checks that
// instances are no smaller than the headers said: a smaller one means a
// binary-incompatible build.  Returns a new reference.
Ref checked_type(PyObject* from, const char* module, const char* attribute,
                 Py_ssize_t expected, Larger larger) {
    Ref value = Ref::steal(PyObject_GetAttrString(from, attribute));
    if (!value) {
        return value;
    }
    if (!PyType_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module, attribute);
        return Ref();
    }
    auto* type = reinterpret_cast<PyTypeObject*>(value.get());
    const Py_ssize_t basic = type->tp_basicsize;
    // One item is added for types of variable size, whose header struct may count the first item.
    // With 80 expected, a basic size of 72 passes with 8-byte items (80) but fails with none (72).
    const Py_ssize_t instance = basic + (type->tp_itemsize > 0 ? type->tp_itemsize : 0);
    if (instance < expected) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module, attribute, expected, instance);
        return Ref();
    }
    // Growth is judged on the basic size alone, without the item added above: 96 against 80 warns,
    // 72 plus an 8-byte item does not. A larger type keeps the expected fields in reach, so this
    // stops the import only if the warning is raised as an exception.
    if (larger == Larger::warn && basic > expected) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "%s.%s size changed, may indicate binary incompatibility. "
                      "Expected %zd from C header, got %zd from PyObject",
                      module, attribute, expected, basic);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 0) < 0) {
            return Ref();
        }
    }
    return value;
}

// Needs the NumPy C API imported first, as exec() arranges. The types are looked up by name on the
// live modules, so the sizes compared are those of the NumPy actually running.
bool look_up_types() {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins ||
        !checked_type(builtins.get(), "builtins", "type", sizeof(PyHeapTypeObject), Larger::warn)) {
        return false;
    }
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) {
        return false;
    }
    if (!record_numpy_own(numpy.get())) {
        return false;
    }
    struct Expected {
        const char* name;
        Py_ssize_t size;
        Larger larger;
    };
    const Expected expected[] = {
        {"dtype", sizeof(PyArray_Descr), Larger::accept},
        {"flatiter", sizeof(PyArrayIterObject), Larger::accept},
        {"broadcast", sizeof(PyArrayMultiIterObject), Larger::accept},
        {"ndarray", sizeof(PyArrayObject_fields), Larger::accept},
        {"generic", sizeof(PyObject), Larger::warn},
        {"number", sizeof(PyObject), Larger::warn},
        {"integer", sizeof(PyObject), Larger::warn},
        {"signedinteger", sizeof(PyObject), Larger::warn},
        {"unsignedinteger", sizeof(PyObject), Larger::warn},
        {"inexact", sizeof(PyObject), Larger::warn},
        {"floating", sizeof(PyObject), Larger::warn},
        {"complexfloating", sizeof(PyObject), Larger::warn},
        {"flexible", sizeof(PyObject), Larger::warn},
        {"character", sizeof(PyObject), Larger::warn},
        {"ufunc", sizeof(PyUFuncObject), Larger::accept},
    };
    // The first type that fails ends the import. Each reference is dropped at the end of its
    // round, since only the check matters, except that of ndarray, which is released into
    // ndarray_type.
    for (const Expected& e : expected) {
        Ref type = checked_type(numpy.get(), "numpy", e.name, e.size, e.larger);
        if (!type) {
            return false;
        }
        if (std::string_view(e.name) == "ndarray") {
            // Kept for the life of the process, like the module itself.
            ndarray_type = reinterpret_cast<PyTypeObject*>(type.release());
        }
    }
    return true;
}

// `import module` at level 0: a module already in sys.modules is used as it
// is, unless it is still being initialised.
Ref import_module(const char* name) {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) {
        return key;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(PyImport_GetModuleDict(), key.get(), &found) < 0) {
        return Ref();
    }
    Ref module = Ref::steal(found);
    if (module) {
        Ref spec;
        PyObject* value = nullptr;
        if (PyObject_GetOptionalAttrString(module.get(), "__spec__", &value) < 0) {
            return Ref();
        }
        spec = Ref::steal(value);
        int initialising = 0;
        if (spec && spec.get() != Py_None) {
            // The import system sets `_initializing` on the spec while a module's body is still
            // running. A missing spec, a None spec or a missing flag all count as finished.
            if (PyObject_GetOptionalAttrString(spec.get(), "_initializing", &value) < 0) {
                return Ref();
            }
            Ref flag = Ref::steal(value);
            if (flag) {
                initialising = PyObject_IsTrue(flag.get());
                if (initialising < 0) {
                    return Ref();
                }
            }
        }
        if (!initialising) {
            return module;
        }
    }
    // Reached when the module is not loaded or not finished. The full import runs its body or, if
    // another thread is importing it, waits for that thread. module_dict serves as the importer's
    // globals, so exec() must have set it.
    return Ref::steal(PyImport_ImportModuleLevelObject(key.get(), module_dict, nullptr, nullptr, 0));
}

// `from module import name` at level 0.
Ref import_from(const char* module_name, const char* name) {
    Ref key = Ref::steal(PyUnicode_FromString(module_name));
    Ref attribute = Ref::steal(PyUnicode_FromString(name));
    Ref fromlist = Ref::steal(PyList_New(1));
    if (!key || !attribute || !fromlist) {
        return Ref();
    }
    // PyList_SET_ITEM steals the reference it is given, so it gets a fresh one and `attribute`
    // stays usable for the lookups below.
    PyList_SET_ITEM(fromlist.get(), 0, attribute.new_ref());
    Ref module = Ref::steal(
        PyImport_ImportModuleLevelObject(key.get(), module_dict, nullptr, fromlist.get(), 0));
    if (!module) {
        return module;
    }
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), attribute.get()));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // A submodule that is imported but not yet set as an attribute.
        PyErr_Clear();
        // The full name is built from the module's own `__name__`: for `sub` in package `pkg` it
        // looks for "pkg.sub" in sys.modules. This can happen in circular imports, where a
        // submodule is registered before its package gets the attribute.
        Ref package = Ref::steal(PyObject_GetAttrString(module.get(), "__name__"));
        Ref full = package ? Ref::steal(PyUnicode_FromFormat("%S.%U", package.get(),
                                                             attribute.get()))
                           : Ref();
        PyObject* found = nullptr;
        if (full && PyDict_GetItemRef(PyImport_GetModuleDict(), full.get(), &found) > 0) {
            value = Ref::steal(found);
        }
    }
    // Whatever went wrong once the module was imported ends as one ImportError; any error left
    // from the fallback is cleared first. A failure to import the module itself has already
    // returned with its own exception.
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", attribute.get());
    }
    return value;
}

// Runs the table in order, like the top level of a Python file, so a later statement may rebind an
// earlier name. It stops at the first failure, leaving the names already bound in the dictionary.
bool run_statements() {
    for (std::size_t i = 0; i < module_table->count; ++i) {
        const Statement& s = module_table->statements[i];
        Ref value;
        switch (s.kind) {
            case Statement::import_module:
                value = import_module(s.module);
                break;
            case Statement::import_from:
                value = import_from(s.module, s.name);
                break;
            case Statement::define_function:
                value = Ref::steal(make_function(*s.function, module_table->qualname,
                                                 module_table->source));
                break;
        }
        // An empty value is caught before the dictionary call, which must not be given null. The
        // dictionary takes its own reference, and `value` drops this one at the end of the round.
        if (!value || PyDict_SetItemString(module_dict, s.name, value.get()) < 0) {
            return false;
        }
    }
    // Every module has always had an empty `__test__`, which tools and
    // callers look for; the module itself never uses it.
    Ref tests = Ref::steal(PyDict_New());
    return tests && PyDict_SetItemString(module_dict, "__test__", tests.get()) == 0;
}

bool intern_parameter_names() {
    for (std::size_t i = 0; i < module_table->count; ++i) {
        const Statement& s = module_table->statements[i];
        if (s.kind != Statement::define_function) {
            continue;
        }
        const Signature& sig = s.function->signature;
        for (Py_ssize_t p = 0; p < sig.count; ++p) {
            // Names interned by an earlier, failed exec step are kept and skipped here, so a
            // repeated import does not take a second reference to them.
            if (sig.interned[p] == nullptr) {
                sig.interned[p] = PyUnicode_InternFromString(sig.names[p]);
                if (sig.interned[p] == nullptr) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Py_mod_exec step: 0 on success, -1 with an exception set. A second call with the same module
// succeeds at once, even while the first is still running, because module_object is set before any
// work is done; a different module is refused.
int exec(PyObject* module) {
    if (module_object != nullptr) {
        if (module_object == module) {
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     module_table->name);
        return -1;
    }
    // Steps after the names are interned name the failure in the traceback.
    bool names_made = false;
    bool ok = [&] {
        module_object = Py_NewRef(module);
        module_dict = PyModule_GetDict(module);
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        if (!builtins || PyDict_SetItemString(module_dict, "__builtins__", builtins.get()) < 0) {
            return false;
        }
        // Survives a failed exec step, unlike module_object, so the next attempt must not take
        // another reference.
        if (builtins_dict == nullptr) {
            builtins_dict = Py_NewRef(PyModule_GetDict(builtins.get()));
        }
        if (!check_version() || !Name::intern_all() || !intern_parameter_names()) {
            return false;
        }
        names_made = true;
        // The order matters: NumPy's C API comes before the type lookups, and the function type
        // must exist before run_statements() makes function objects. && stops at the first
        // failure, with its exception left in place.
        return import_numpy() && enter_in_sys_modules(module) && function_type_init() &&
               look_up_types() && views_init(module) && run_statements();
    }();
    if (ok) {
        return 0;
    }
    if (names_made) {
        std::string where = std::string("init ") + module_table->qualname;
        add_traceback(where.c_str(), module_table->source, 1);
    }
    // module_dict is borrowed from this object, so both go together; a pointer left behind could
    // outlive its dictionary. With module_object null again, create() makes a new module next
    // time.
    Py_CLEAR(module_object);
    module_dict = nullptr;
    return -1;
}

}  // namespace

// Called from the module's init function. It returns the definition, not a module: with
// multi-phase initialisation the interpreter runs create() and exec() afterwards. The method table
// stays null because run_statements() adds the functions.
PyObject* init(const ModuleTable& table) {
    module_table = &table;
    slots[0] = {Py_mod_create, reinterpret_cast<void*>(create)};
    slots[1] = {Py_mod_exec, reinterpret_cast<void*>(exec)};
    slots[2] = {0, nullptr};
    definition.m_name = table.name;
    definition.m_doc = nullptr;
    definition.m_size = 0;
    definition.m_methods = nullptr;
    definition.m_slots = slots;
    return PyModuleDef_Init(&definition);
}

// Looks a name up as Python code in the module would: its own dictionary first, then builtins, so
// a module-level `len` hides the built-in one. Each call looks again, so a rebound name is seen.
// Returns a new reference, or an empty Ref with an exception set.
Ref global(const Name& name) {
    PyObject* value = nullptr;
    // Nonzero covers both 1, found, and -1, an error. On an error `value` is null, so the Ref is
    // empty and the exception stays; only 0 goes on to the next dictionary.
    if (PyDict_GetItemRef(module_dict, name.get(), &value) != 0) {
        return Ref::steal(value);
    }
    if (PyDict_GetItemRef(builtins_dict, name.get(), &value) != 0) {
        return Ref::steal(value);
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    return Ref();
}

// A borrowed reference, null before the exec step starts and again after one has failed.
PyObject* module_globals() { return module_dict; }

}  // namespace korlith::frame
