/*
 * Saves the variable's current value, if any, before setting or unsetting it, and the destructor
 * restores exactly that. name_ keeps the caller's pointer, so the name must outlive the object.
 */
#include "scoped_variable.hpp"

#include <cstdlib>

namespace vandrel::testing {

ScopedVariable::ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        old_ = old;
    }
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedVariable::~ScopedVariable() {
    if (old_) {
        ::setenv(name_, old_->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

}  // namespace vandrel::testing
