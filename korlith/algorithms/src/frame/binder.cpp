/*
 * Matches the arguments of one vectorcall to a signature's parameter slots, leaving borrowed
 * references in the caller's fixed arrays. Positional values go in first, keywords then fill the
 * slots after them, and defaults take what is still empty. The matching loop only counts the
 * keywords it has used; working out which one was wrong is left to a second scan on the error
 * path. Failures return false with TypeError set, possibly after some slots were written.
 */
#include "binder.hpp"

namespace korlith::frame {
namespace {

[[gnu::cold, gnu::noinline]] void raise_arity(const Signature& sig, bool too_many,
                                               Py_ssize_t given) {
    // With 2 required of 4, five arguments give "at most 4" and one gives "at least 2"; with 2 of
    // 2 both cases read "exactly 2".
    const bool exact = sig.required == sig.count;
    const char* bound = exact ? "exactly" : (too_many ? "at most" : "at least");
    Py_ssize_t shown = (exact || too_many) ? sig.count : sig.required;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.function, bound, shown, shown == 1 ? "" : "s", given);
}

// Interpreters intern identifier keywords, so identity settles most matches;
// a keyword built at run time needs the string comparison.
bool same_name(PyObject* keyword, PyObject* name) {
    if (keyword == name) {
        return true;
    }
    // The type check comes first because PyUnicode_Compare raises on a non-string.
    return PyUnicode_Check(keyword) && PyUnicode_Compare(keyword, name) == 0;
}

// Index of the keyword naming `name`, or -1.
Py_ssize_t find_keyword(PyObject* kwnames, Py_ssize_t nkw, PyObject* name) {
    // Tries identity against every keyword before any string comparison, so the slower pass runs
    // only when no pointer matches.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (PyTuple_GET_ITEM(kwnames, k) == name) {
            return k;
        }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (same_name(PyTuple_GET_ITEM(kwnames, k), name)) {
            return k;
        }
    }
    return -1;
}

Py_ssize_t find_parameter(const Signature& sig, PyObject* keyword) {
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (same_name(keyword, sig.interned[i])) {
            return i;
        }
    }
    return -1;
}

// Reached only when some keyword matched no unfilled parameter: names the
// first offending keyword, in call order.
[[gnu::cold, gnu::noinline]] void raise_bad_keyword(const Signature& sig, PyObject* kwnames,
                                                    Py_ssize_t nargs) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.function);
            return;
        }
        Py_ssize_t i = find_parameter(sig, keyword);
        // An index below nargs was already filled by position; -1 also falls through, as an
        // unknown name.
        if (i >= nargs) {
            continue;
        }
        if (i >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.function, keyword);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         sig.function, keyword);
        }
        return;
    }
    // Every keyword named a parameter after the positional ones, yet one was
    // left unused: the same parameter was named twice.
    PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for a keyword argument",
                 sig.function);
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* defaults, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, Arguments& out) {
    if (nargs > sig.count) {
        raise_arity(sig, true, nargs);
        return false;
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // With keywords present, a shortage shows only after matching, so it is judged in the loop
    // below.
    if (nkw == 0 && nargs < sig.required) {
        raise_arity(sig, false, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        out.values[i] = i < nargs ? args[i] : nullptr;
        out.defaulted[i] = false;
    }
    if (nkw > 0) {
        // Vectorcall places keyword values straight after the positional ones, in kwnames order.
        PyObject* const* kwvalues = args + nargs;
        Py_ssize_t unused = nkw;
        // Required slots are all visited, even with no keywords left, so a gap is caught; optional
        // ones only while keywords remain unused.
        for (Py_ssize_t i = nargs; i < sig.count && (i < sig.required || unused > 0); ++i) {
            Py_ssize_t k = find_keyword(kwnames, nkw, sig.interned[i]);
            if (k >= 0) {
                out.values[i] = kwvalues[k];
                --unused;
            } else if (i < sig.required) {
                raise_arity(sig, false, i);
                return false;
            }
        }
        if (unused > 0) {
            raise_bad_keyword(sig, kwnames, nargs);
            return false;
        }
    }
    // Required slots are filled by now, so null marks an omitted optional one. With 2 required,
    // parameter 3 takes defaults item 1.
    for (Py_ssize_t i = sig.required; i < sig.count; ++i) {
        if (out.values[i] == nullptr) {
            out.values[i] = PyTuple_GET_ITEM(defaults, i - sig.required);
            out.defaulted[i] = true;
        }
    }
    return true;
}

}  // namespace korlith::frame
