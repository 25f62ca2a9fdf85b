// Matching a buffer's format string, or a NumPy array's type, against the
// element type a view was declared with.  The messages are those callers
// have always matched on, odd spellings included.
#include "buffer_format.hpp"

namespace korlith::frame::detail {
namespace {

[[gnu::cold, gnu::noinline]] void raise_value(const char* text) {
    PyErr_SetString(PyExc_ValueError, text);
}

[[gnu::cold, gnu::noinline]] void raise_unexpected_char(unsigned char c) {
    PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'",
                 static_cast<int>(c));
}

// `expected` null: the format already gave its one item, so nothing more
// was expected.
[[gnu::cold, gnu::noinline]] void raise_mismatch(const ElementInfo* expected, const char* got) {
    if (expected != nullptr) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                     expected->name, "'", got);
    } else {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "",
                     "end", "", got);
    }
}

// ---------------------------------------------------------------------------
// Format strings.

bool kind_of(unsigned char c, ValueKind& kind) {
    switch (c) {
    case 'b': case 'h': case 'i': case 'l': case 'q': case 's': case 'p':
        kind = ValueKind::signed_int;
        return true;
    case '?': case 'B': case 'H': case 'I': case 'L': case 'Q':
        kind = ValueKind::unsigned_int;
        return true;
    case 'f': case 'd': case 'g':
        kind = ValueKind::real;
        return true;
    case 'c':
        kind = ValueKind::character;
        return true;
    case 'O':
        kind = ValueKind::object;
        return true;
    case 'P':
        kind = ValueKind::pointer;
        return true;
    default:
        return false;
    }
}

// Sizes with '@' or '^' (or no prefix): those of the C types that Python's
// struct module maps the characters to on this platform.
Py_ssize_t native_size(unsigned char c) {
    switch (c) {
    case '?': case 'c': case 'b': case 'B': case 's': case 'p': return 1;
    case 'h': case 'H': return sizeof(short);
    case 'i': case 'I': return sizeof(int);
    case 'l': case 'L': return sizeof(long);
    case 'q': case 'Q': return sizeof(long long);
    case 'f': return sizeof(float);
    case 'd': return sizeof(double);
    case 'g': return sizeof(long double);
    case 'O': case 'P': return sizeof(void*);
    default: return 0;
    }
}

// Sizes with '=' or '<'; long double has none (the caller refuses 'g').
Py_ssize_t standard_size(unsigned char c) {
    switch (c) {
    case '?': case 'c': case 'b': case 'B': case 's': case 'p': return 1;
    case 'h': case 'H': return 2;
    case 'i': case 'I': case 'l': case 'L': case 'f': return 4;
    case 'q': case 'Q': case 'd': return 8;
    case 'O': case 'P': return sizeof(void*);
    default: return 0;
    }
}

const char* describe(unsigned char c, bool complex) {
    switch (c) {
    case '?': return "'bool'";
    case 'c': return "'char'";
    case 'b': return "'signed char'";
    case 'B': return "'unsigned char'";
    case 'h': return "'short'";
    case 'H': return "'unsigned short'";
    case 'i': return "'int'";
    case 'I': return "'unsigned int'";
    case 'l': return "'long'";
    case 'L': return "'unsigned long'";
    case 'q': return "'long long'";
    case 'Q': return "'unsigned long long'";
    case 'f': return complex ? "'complex float'" : "'float'";
    case 'd': return complex ? "'complex double'" : "'double'";
    case 'g': return complex ? "'complex long double'" : "'long double'";
    case 'T': return "a struct";
    case 'O': return "Python object";
    case 'P': return "a pointer";
    case 's': case 'p': return "a string";
    default: return "unparsable format string";
    }
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The character NumPy's export gives an aligned, native-order array of a
// builtin type, or 0 for types the direct path leaves to the export.
unsigned char numpy_format_char(int type_num) {
    switch (type_num) {
    case NPY_BOOL: return '?';
    case NPY_BYTE: return 'b';
    case NPY_UBYTE: return 'B';
    case NPY_SHORT: return 'h';
    case NPY_USHORT: return 'H';
    case NPY_INT: return 'i';
    case NPY_UINT: return 'I';
    case NPY_LONG: return 'l';
    case NPY_ULONG: return 'L';
    case NPY_LONGLONG: return 'q';
    case NPY_ULONGLONG: return 'Q';
    case NPY_FLOAT: return 'f';
    case NPY_DOUBLE: return 'd';
    case NPY_LONGDOUBLE: return 'g';
    default: return 0;
    }
}

}  // namespace

bool check_format(const char* format, const ElementInfo& e) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(format != nullptr ? format : "B");
    bool standard = false;
    bool have_item = false;
    for (;;) {
        unsigned char c = *p;
        switch (c) {
        case '@': case '^':
            standard = false;
            ++p;
            continue;
        case '=': case '<':
            standard = true;
            ++p;
            continue;
        case '>': case '!':
            raise_value("Big-endian buffer not supported on little-endian compiler");
            return false;
        default:
            break;
        }
        if (c == '\0') {
            break;
        }
        Py_ssize_t count = 1;
        if (is_digit(c)) {
            count = 0;
            do {
                if (count < 1000000) {
                    count = count * 10 + (c - '0');
                }
                c = *++p;
            } while (is_digit(c));
            if (c == '\0') {
                break;
            }
        }
        bool complex = false;
        if (c == 'Z') {
            unsigned char next = p[1];
            if (next != 'f' && next != 'd' && next != 'g') {
                raise_unexpected_char(c);
                return false;
            }
            complex = true;
            c = next;
            ++p;
        }
        ++p;
        if (c == 'T') {
            raise_mismatch(have_item ? nullptr : &e, describe(c, false));
            return false;
        }
        ValueKind kind;
        if (!kind_of(c, kind)) {
            raise_unexpected_char(c);
            return false;
        }
        Py_ssize_t size;
        if (standard) {
            if (c == 'g') {
                // The doubled full stop is part of the text callers match
                // on; it is not a typo to fix.
                raise_value("Python does not define a standard format string size for long "
                            "double ('g')..");
                return false;
            }
            size = standard_size(c);
        } else {
            size = native_size(c);
        }
        if (complex) {
            size *= 2;
        }
        if (count == 0) {
            continue;
        }
        if (have_item) {
            raise_mismatch(nullptr, describe(c, complex));
            return false;
        }
        bool matches = !complex && (kind == e.kind || kind == ValueKind::character) &&
                       size == e.size;
        if (!matches) {
            raise_mismatch(&e, describe(c, complex));
            return false;
        }
        if (count > 1) {
            raise_mismatch(nullptr, describe(c, complex));
            return false;
        }
        have_item = true;
    }
    if (!have_item) {
        raise_mismatch(&e, "end");
        return false;
    }
    return true;
}

// An unaligned array is reported in standard mode ("=q" for a long), which
// gives the same kind and size, so alignment does not change the outcome.
bool numpy_type_matches(int type_num, const ElementInfo& e) {
    unsigned char c = numpy_format_char(type_num);
    ValueKind kind;
    if (c == 0 || !kind_of(c, kind)) {
        return false;
    }
    return (kind == e.kind || kind == ValueKind::character) && native_size(c) == e.size;
}

}  // namespace korlith::frame::detail
