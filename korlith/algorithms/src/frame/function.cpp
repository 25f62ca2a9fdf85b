/*
 * Makes native functions callable from Python as objects that behave much like Python functions.
 * function_type_init has to succeed before make_function, which allocates from the type it stores.
 * A call enters through the object's vectorcall pointer, binds its arguments against the
 * definition's signature and the stored defaults, then runs the native body. A null result gains a
 * traceback entry on the way out.
 */
#include "function.hpp"

#include "ref.hpp"
#include "traceback.hpp"

#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace korlith::frame {
namespace {

// What a function object owns.  Every member releases itself, so the only
// hand-written steps are the one construction in make_function and the one
// destruction in function_dealloc, paired with the object's own allocation.
struct Fields {
    // Borrowed, as is `source`: only the pointer is kept, so the definition must outlive every
    // function object made from it.
    const FunctionDef* def;
    Ref name;
    Ref qualname;
    Ref module;
    Ref doc;
    Ref defaults;             // a tuple, or None
    std::string trace_name;   // "<module>.<function>", for traceback entries
    const char* source;       // file named in those entries
};

// The Python object: the vectorcall pointer at a fixed offset, then the
// fields in raw storage, which keeps the object a plain C layout.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    alignas(Fields) unsigned char storage[sizeof(Fields)];
};

Fields& fields_of(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The Fields object was created by placement new inside a byte array, so std::launder is
    // needed to get a valid pointer to it from the array's address.
    return *std::launder(reinterpret_cast<Fields*>(f->storage));
}

PyTypeObject* function_type = nullptr;

// The caller is the C interpreter, which no C++ exception may cross, so whatever the body throws
// is turned into a Python exception here.
PyObject* call_function(PyObject* self, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept {
    const Fields& f = fields_of(self);
    const FunctionDef& def = *f.def;
    PyObject* result = nullptr;
    Arguments bound;
    // nargsf can carry a flag bit beside the count, which PyVectorcall_NARGS strips.
    if (bind_arguments(def.signature, f.defaults.get(), args, PyVectorcall_NARGS(nargsf), kwnames,
                       bound)) {
        try {
            result = def.body(bound);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "unexpected native error");
        }
    }
    // Covers failed binding as well as a failed body, so a call with wrong arguments also shows
    // the function in its traceback.
    if (result == nullptr) {
        add_traceback(f.trace_name.c_str(), f.source, 1);
    }
    return result;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The fields go first, while their storage still exists. The type goes last: an instance of a
    // heap type owns a reference to it, and tp_free is read through it.
    fields_of(self).~Fields();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", fields_of(self).qualname.get(), self);
}

// Like a Python function: looked up on an instance, it becomes a method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// One getter serves every Ref field, chosen at compile time by member pointer; the caller receives
// its own reference.
template <Ref Fields::*field>
PyObject* get_field(PyObject* self, void*) {
    return (fields_of(self).*field).new_ref();
}

PyGetSetDef function_getset[] = {
    {"__name__", get_field<&Fields::name>, nullptr, nullptr, nullptr},
    {"__qualname__", get_field<&Fields::qualname>, nullptr, nullptr, nullptr},
    {"__module__", get_field<&Fields::module>, nullptr, nullptr, nullptr},
    {"__doc__", get_field<&Fields::doc>, nullptr, nullptr, nullptr},
    {"__defaults__", get_field<&Fields::defaults>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A heap type tells the interpreter where its vectorcall pointer lies through this member, which
// Py_TPFLAGS_HAVE_VECTORCALL relies on.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "korlith.korlith_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

}  // namespace

bool function_type_init() {
    function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
    return function_type != nullptr;
}

PyObject* make_function(const FunctionDef& def, const char* module_name, const char* source) {
    Ref name = Ref::steal(PyUnicode_FromString(def.signature.function));
    Ref module = Ref::steal(PyUnicode_FromString(module_name));
    Ref doc = Ref::steal(def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None));
    Ref defaults = Ref::steal(def.make_defaults ? def.make_defaults() : Py_NewRef(Py_None));
    if (!name || !module || !doc || !defaults) {
        return nullptr;
    }
    // With 5 parameters of which 3 are required, the defaults must be a tuple of exactly 2; with
    // none optional they must be None.
    const Py_ssize_t optional = def.signature.count - def.signature.required;
    if (optional > 0 ? !PyTuple_Check(defaults.get()) || PyTuple_GET_SIZE(defaults.get()) != optional
                     : defaults.get() != Py_None) {
        PyErr_Format(PyExc_SystemError, "%s(): defaults do not match its parameters",
                     def.signature.function);
        return nullptr;
    }
    // Built before the object is allocated, so running out of memory here leaves no object whose
    // fields were never constructed.
    std::string trace_name;
    try {
        trace_name = std::string(module_name) + "." + def.signature.function;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // PyObject_New runs no C++ constructor: until the placement new below, the storage is raw
    // bytes and the object must not be released, since function_dealloc would destroy fields that
    // do not exist.
    auto* f = PyObject_New(FunctionObject, function_type);
    if (f == nullptr) {
        return nullptr;
    }
    f->vectorcall = call_function;
    // A copy that takes a second reference, so both names start as the same string object.
    Ref qualname = name;
    // Nothing below can throw: the string is moved, not copied.
    new (f->storage) Fields{&def, std::move(name), std::move(qualname), std::move(module),
                            std::move(doc), std::move(defaults), std::move(trace_name), source};
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace korlith::frame
