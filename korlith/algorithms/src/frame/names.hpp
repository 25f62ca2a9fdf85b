// Interned names that a module's calls use.
//
// A module declares each name it needs once, as a static `Name`; the exec
// step interns all of them before anything else can use them, so a call
// never builds a string to look up an attribute.
#pragma once

#include "numpy_api.hpp"

namespace korlith::frame {

class Name {
public:
    explicit Name(const char* text) noexcept;
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    // The interned string; valid once the module has been imported.
    PyObject* get() const noexcept { return object_; }

    // Interns every declared name; false with MemoryError set on failure.
    static bool intern_all();

private:
    const char* text_;
    PyObject* object_ = nullptr;
    Name* next_;
};

}  // namespace korlith::frame
