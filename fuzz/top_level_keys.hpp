#pragma once
// The keys of a JSON text's top-level object, in order and with repeats: a parsed document keeps
// one value per key, so it cannot show a key given twice. Read through parser events, so any
// nesting costs no stack.

#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"

namespace zavrik_agent::fuzz {

inline std::vector<std::string> top_level_keys(std::string_view text) {
  using core::json;
  struct collector : json::json_sax_t {
    std::vector<std::string> keys;
    std::size_t depth = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    bool key(string_t& k) override {
      if (depth == 1) keys.push_back(k);
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } c;
  json::sax_parse(text.begin(), text.end(), &c);
  return c.keys;
}

}  // namespace zavrik_agent::fuzz
