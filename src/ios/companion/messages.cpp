#include "ios/companion/messages.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "core/text.hpp"

namespace zavrik_agent::ios::companion {

core::outcome<std::string> serialize_out_msg(const OutMsg& msg) {
  nlohmann::ordered_json j;
  j["type"] = msg.type;
  if (msg.test_code) j["test_code"] = *msg.test_code;
  if (msg.timeout) j["timeout"] = *msg.timeout;
  if (msg.position) j["position"] = *msg.position;
  if (msg.total) j["total"] = *msg.total;
  if (msg.ssid) j["ssid"] = *msg.ssid;
  if (msg.password) j["password"] = *msg.password;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return core::fail(e.what());
  }
}

namespace {

using nlohmann::json;

enum class field { type, test_code, status, progress, raw, unknown };

constexpr const char* field_names[] = {"type", "test_code", "status", "progress", "raw"};

field field_of(std::string_view key) {
  for (int i = 0; i < 5; ++i) {
    if (key == field_names[i]) return static_cast<field>(i);
  }
  return field::unknown;
}

// Builds one InMsg from the parser's events without building a document. Depth is a count,
// so skipping a deeply nested unknown value costs no stack.
class in_msg_reader : public nlohmann::json_sax<json> {
 public:
  InMsg msg;
  std::string error;
  bool got_type = false;

  bool finished_well() const { return error.empty() && top_ != top_kind::none && depth_ == 0; }

  bool null() override { return value(kind::null); }
  bool boolean(bool) override { return value(kind::other); }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t& v) override { return value(kind::text, &v); }
  bool binary(binary_t&) override { return value(kind::other); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (depth_ == 1) {
      if (!seen_.insert(k).second) return fail("duplicate field `" + k + "`");
      current_ = field_of(k);
    } else if (depth_ == 2 && in_raw_) {
      raw_key_ = std::move(k);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  enum class kind { null, text, number, other, container };
  enum class top_kind { none, object, array };

  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  bool number(double v) {
    number_ = v;
    return value(kind::number);
  }

  // The field a value at depth 1 belongs to: by key, or by position in the array form.
  bool next_field() {
    if (top_ == top_kind::array) {
      if (index_ >= 5) return fail("invalid length, expected struct InMsg with 5 elements");
      current_ = static_cast<field>(index_++);
    }
    return true;
  }

  bool value(kind k, string_t* text = nullptr) {
    if (skip_depth_ > 0) return true;
    if (depth_ == 0) return fail("invalid type: expected struct InMsg");
    if (depth_ == 2 && in_raw_) {
      if (k != kind::text) return fail("invalid type in `raw`: expected a string");
      (*msg.raw)[raw_key_] = std::move(*text);
      return true;
    }
    if (depth_ != 1) return true;
    if (!next_field()) return false;
    switch (current_) {
      case field::type:
        if (k != kind::text) return fail("invalid type for `type`: expected a string");
        msg.type = std::move(*text);
        got_type = true;
        return true;
      case field::test_code:
      case field::status: {
        auto& target = current_ == field::test_code ? msg.test_code : msg.status;
        if (k == kind::null) return target.reset(), true;
        if (k != kind::text) return fail(std::string("invalid type for `") + field_names[int(current_)] + "`: expected a string");
        target = std::move(*text);
        return true;
      }
      case field::progress:
        if (k == kind::null) return msg.progress.reset(), true;
        if (k != kind::number) return fail("invalid type for `progress`: expected f64");
        msg.progress = number_;
        return true;
      case field::raw:
        if (k == kind::null) return msg.raw.reset(), true;
        return fail("invalid type for `raw`: expected a map");
      case field::unknown:
        return true;
    }
    return true;
  }

  bool open(bool object) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    if (depth_ == 0) {
      top_ = object ? top_kind::object : top_kind::array;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      if (!next_field()) return false;
      if (current_ == field::raw) {
        if (!object) return fail("invalid type for `raw`: expected a map");
        msg.raw.emplace();
        in_raw_ = true;
        depth_ = 2;
        return true;
      }
      if (current_ != field::unknown) {
        return fail(std::string("invalid type for `") + field_names[int(current_)] + "`: expected a scalar");
      }
      skip_depth_ = 1;
      return true;
    }
    // Inside raw: a container is not a string.
    return fail("invalid type in `raw`: expected a string");
  }

  bool close() {
    if (skip_depth_ > 0) return --skip_depth_, true;
    if (depth_ == 2) {
      in_raw_ = false;
      depth_ = 1;
      return true;
    }
    if (top_ == top_kind::array && index_ < 5) {
      return fail("invalid length " + std::to_string(index_) + ", expected struct InMsg with 5 elements");
    }
    depth_ = 0;
    return true;
  }

  top_kind top_ = top_kind::none;
  std::size_t depth_ = 0;       // 1 inside the message, 2 inside its raw object
  std::size_t skip_depth_ = 0;  // nesting inside a skipped unknown value
  std::size_t index_ = 0;       // position in the array form
  field current_ = field::unknown;
  bool in_raw_ = false;
  std::string raw_key_;
  double number_ = 0.0;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace

core::outcome<InMsg> deserialize_in_msg(std::string_view text) {
  // nlohmann would stop at a NUL byte and skip a leading byte-order mark; neither is JSON.
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
    return core::fail("expected value: not JSON text");
  }
  in_msg_reader reader;
  bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
  if (!ok || !reader.finished_well()) {
    return core::fail(reader.error.empty() ? "invalid type: expected struct InMsg" : reader.error);
  }
  if (!reader.got_type) return core::fail("missing field `type`");
  return std::move(reader.msg);
}

}  // namespace zavrik_agent::ios::companion
