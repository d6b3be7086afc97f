#pragma once
// A small RAII layer over libplist's C API (XML and binary property lists).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/outcome.hpp"

namespace zavrik_agent::core::plist {

enum class kind { none, boolean, integer, real, string, data, date, array, dict, other };

// A borrowed view of a node; valid while the owning `value` lives. A missing node is "none".
class node_ref {
 public:
  node_ref() = default;
  explicit node_ref(void* node) : node_(node) {}

  explicit operator bool() const { return node_ != nullptr; }
  kind type() const;
  bool is_dict() const { return type() == kind::dict; }

  // The whole text, NUL bytes included.
  std::optional<std::string> string_value() const;
  std::optional<bool> bool_value() const;
  // Integers in 0..2^64-1; none for negative integers and other types.
  std::optional<std::uint64_t> uint_value() const;
  // Integers as signed 64-bit; none when the value does not fit.
  std::optional<std::int64_t> int_value() const;
  std::optional<double> real_value() const;
  std::optional<std::string> data_value() const;

  // Dictionary entry by key, or none.
  node_ref get(std::string_view key) const;
  // Dictionary entries in stored order.
  std::vector<std::pair<std::string, node_ref>> items() const;
  // Array elements in order.
  std::vector<node_ref> elements() const;

  void* raw() const { return node_; }

 private:
  void* node_ = nullptr;
};

// An owned property-list tree.
class value {
 public:
  value() = default;
  value(value&&) noexcept = default;
  value& operator=(value&&) noexcept = default;

  static value dict();
  static value array();
  static value string(std::string_view s);
  static value integer(std::uint64_t v);
  static value boolean(bool b);
  static value data(std::string_view bytes);

  // Adds an entry at the end of a dictionary (keys keep insertion order when written).
  value& set(std::string_view key, value v);
  value& append(value v);

  node_ref ref() const { return node_ref(node_.get()); }
  explicit operator bool() const { return node_ != nullptr; }

  outcome<std::string> to_xml() const;
  outcome<std::string> to_binary() const;
  // Reads an XML or binary property list, told apart by content. Refused: nesting too deep,
  // too many objects once references are expanded, a NUL in a key or outside a string.
  static outcome<value> parse(std::string_view bytes);

 private:
  struct deleter {
    void operator()(void* n) const;
  };
  explicit value(void* n) : node_(n) {}
  std::unique_ptr<void, deleter> node_;
};

}  // namespace zavrik_agent::core::plist
