#include "names.hpp"

namespace korlith::frame {
namespace {

// Names register themselves during static initialisation, before the
// interpreter loads the library's entry point; constinit keeps the list head
// ready before any of them.
constinit Name* declared = nullptr;

}  // namespace

Name::Name(const char* text) noexcept : text_(text), next_(declared) { declared = this; }

bool Name::intern_all() {
    for (Name* n = declared; n != nullptr; n = n->next_) {
        if (n->object_ == nullptr) {
            n->object_ = PyUnicode_InternFromString(n->text_);
            if (n->object_ == nullptr) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace korlith::frame
