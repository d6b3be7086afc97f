#pragma once
// Expected failures as values: an `outcome<T>` holds either a T or an error text.
// Only the outermost text of a failure is ever shown, so a failure is just its text.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace zavrik_agent::core {

struct failure {
  std::string text;
};

inline failure fail(std::string text) { return failure{std::move(text)}; }

template <class T>
class [[nodiscard]] outcome {
 public:
  // Only for frameworks that need a default value (co_spawn); holds an empty failure.
  outcome() : v_(std::in_place_index<1>) {}
  outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  outcome(failure f) : v_(std::in_place_index<1>, std::move(f.text)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { assert(!has_value()); return std::get<1>(v_); }
  // Moves the failure out, for passing it on unchanged.
  failure take_failure() { return failure{std::move(std::get<1>(v_))}; }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] outcome<void> {
 public:
  outcome() = default;
  outcome(failure f) : error_(std::move(f.text)), failed_(true) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  const std::string& error() const { assert(failed_); return error_; }
  failure take_failure() { return failure{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace zavrik_agent::core
