#pragma once

// An environment variable of this process set (or unset) for a scope, and as it was again afterwards. The
// tests run a suite's cases in one process: a variable left behind (a bus address, a trust store) would
// reach the cases, and the programs they start, that follow.

#include <optional>
#include <string>

namespace vandrel::testing {

class ScopedVariable {
  public:
    // `value` null unsets the variable.
    ScopedVariable(const char* name, const char* value);
    ScopedVariable(const char* name, const std::string& value) : ScopedVariable(name, value.c_str()) {}
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace vandrel::testing
