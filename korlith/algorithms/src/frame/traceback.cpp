#include "traceback.hpp"

#include "ref.hpp"

#include <frameobject.h>

namespace korlith::frame {

void add_traceback(const char* function, const char* filename, int line) {
    // Making the code object and frame must not see (or clobber) the error
    // being reported, so it is set aside meanwhile.
    PyObject* raised = PyErr_GetRaisedException();
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, function, line)));
    Ref globals = Ref::steal(PyDict_New());
    Ref frame;
    if (code && globals) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                        globals.get(), nullptr)));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace korlith::frame
