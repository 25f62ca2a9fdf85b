#include "traceback.hpp"

#include "ref.hpp"

#include <frameobject.h>

#include <string>

namespace korlith::frame {
namespace {

// Code objects are kept per entry name: a module has only a handful of
// them, and making one anew on every failure would intern its names and let
// them go again, so a caller that fails in a loop keeps rebuilding the
// interpreter's table of interned strings.
struct CachedCode {
    std::string function;
    std::string filename;
    int line = 0;
    PyObject* code = nullptr;
};
CachedCode cache[8];

PyObject* code_for(const char* function, const char* filename, int line) {
    for (CachedCode& c : cache) {
        if (c.code == nullptr) {
            c.code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, function, line));
            if (c.code != nullptr) {
                try {
                    c.function = function;
                    c.filename = filename;
                    c.line = line;
                } catch (...) {
                    Py_CLEAR(c.code);
                }
            }
            return c.code;
        }
        if (c.line == line && c.function == function && c.filename == filename) {
            return c.code;
        }
    }
    // More entry names than the cache holds: made for this one use.
    return nullptr;
}

}  // namespace

void add_traceback(const char* function, const char* filename, int line) {
    // Making the code object and frame must not see (or clobber) the error
    // being reported, so it is set aside meanwhile.
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        // A failure with no exception: the interpreter reports that itself,
        // and there is nothing to add an entry to.
        return;
    }
    Ref code = Ref::borrow(code_for(function, filename, line));
    if (!code) {
        PyErr_Clear();
        code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, function, line)));
    }
    Ref globals = Ref::steal(PyDict_New());
    Ref frame;
    if (code && globals) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                        globals.get(), nullptr)));
    }
    PyErr_Clear();
    if (frame) {
        PyErr_SetRaisedException(Py_NewRef(raised));
        if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) == 0) {
            Py_DECREF(raised);
            return;
        }
        // The entry could not be linked in (out of memory): the exception
        // goes on as it was, without it.
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
}

}  // namespace korlith::frame
