#pragma once
// Sets (or, with none, unsets) one environment variable for a scope and puts the old value back.

#include <cstdlib>
#include <optional>
#include <string>

namespace zavrik_agent::test_support {

class scoped_env {
 public:
  // name must outlive the scope; the tests pass literals.
  scoped_env(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~scoped_env() { set(old_); }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zavrik_agent::test_support
