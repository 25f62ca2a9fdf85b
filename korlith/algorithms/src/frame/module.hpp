// Module definition and import-time initialisation, shared by every module.
//
// A module's source describes itself with a `ModuleTable` (its names and
// its module-level statements) and its entry point is one line:
//
//     PyMODINIT_FUNC PyInit_graph_components() { return frame::init(table); }
//
// The frame then runs the create and exec steps: one module object per
// process, in one interpreter, with NumPy's C API imported and checked.
#pragma once

#include "function.hpp"
#include "names.hpp"
#include "numpy_api.hpp"
#include "ref.hpp"

#include <cstddef>

namespace korlith::frame {

// One module-level statement, run in order by the exec step.
struct Statement {
    enum Kind { import_module, import_from, define_function } kind;
    const char* module;             // the module imported
    const char* name;               // the name bound in the namespace
    const FunctionDef* function;    // for define_function
};

constexpr Statement import_as(const char* module, const char* as) {
    return {Statement::import_module, module, as, nullptr};
}
constexpr Statement from_import(const char* module, const char* name) {
    return {Statement::import_from, module, name, nullptr};
}
constexpr Statement define(const FunctionDef& function) {
    return {Statement::define_function, nullptr, function.signature.function, &function};
}

// What a module is made of.  Not to be confused with the import system's
// module spec, which the create step is handed.
struct ModuleTable {
    template <std::size_t N>
    constexpr ModuleTable(const char* name, const char* qualname, const char* source,
                          const Statement (&statements)[N]) noexcept
        : name(name), qualname(qualname), source(source), statements(statements), count(N) {}

    const char* name;        // short name, as in the module definition
    const char* qualname;    // the name the package imports it by
    const char* source;      // file named in traceback entries
    const Statement* statements;
    std::size_t count;
};

// The body of a module's entry point.
PyObject* init(const ModuleTable& table);

// A module-level name as a call sees it now: the namespace first, then the
// builtins; NameError when neither has it.
Ref global(const Name& name);

// The namespace of the module being called (for traceback entries).
PyObject* module_globals();

}  // namespace korlith::frame
