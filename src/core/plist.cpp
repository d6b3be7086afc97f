#include "core/plist.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>

namespace zavrik_agent::core::plist {
namespace {

plist_t n(void* p) { return static_cast<plist_t>(p); }

void free_buffer(char* buf) {
#if defined(ZAVRIK_LIBPLIST_23)
  plist_mem_free(buf);
#else
  std::free(buf);
#endif
}

// libplist 2.2 keeps every integer as 64 raw bits; the written XML tells whether it was negative.
bool integer_is_negative(plist_t node) {
#if defined(ZAVRIK_LIBPLIST_23)
  return plist_int_val_is_negative(node) != 0;
#else
  plist_t copy = plist_copy(node);
  plist_t holder = plist_new_array();
  plist_array_append_item(holder, copy);
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(holder, &xml, &len);
  bool negative = xml && std::string_view(xml, len).find("<integer>-") != std::string_view::npos;
  if (xml) free_buffer(xml);
  plist_free(holder);
  return negative;
#endif
}

}  // namespace

kind node_ref::type() const {
  if (!node_) return kind::none;
  switch (plist_get_node_type(n(node_))) {
    case PLIST_BOOLEAN: return kind::boolean;
    case PLIST_UINT: return kind::integer;
    case PLIST_REAL: return kind::real;
    case PLIST_STRING: return kind::string;
    case PLIST_DATA: return kind::data;
    case PLIST_DATE: return kind::date;
    case PLIST_ARRAY: return kind::array;
    case PLIST_DICT: return kind::dict;
    default: return kind::other;
  }
}

std::optional<std::string> node_ref::string_value() const {
  if (type() != kind::string) return std::nullopt;
  char* s = nullptr;
  plist_get_string_val(n(node_), &s);
  if (!s) return std::string();
  std::string out(s);
  free_buffer(s);
  return out;
}

std::optional<bool> node_ref::bool_value() const {
  if (type() != kind::boolean) return std::nullopt;
  uint8_t b = 0;
  plist_get_bool_val(n(node_), &b);
  return b != 0;
}

std::optional<std::uint64_t> node_ref::uint_value() const {
  if (type() != kind::integer || integer_is_negative(n(node_))) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(n(node_), &v);
  return v;
}

std::optional<std::int64_t> node_ref::int_value() const {
  if (type() != kind::integer) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(n(node_), &v);
  if (integer_is_negative(n(node_))) return static_cast<std::int64_t>(v);
  if (v > static_cast<uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<double> node_ref::real_value() const {
  if (type() != kind::real) return std::nullopt;
  double d = 0;
  plist_get_real_val(n(node_), &d);
  return d;
}

std::optional<std::string> node_ref::data_value() const {
  if (type() != kind::data) return std::nullopt;
  char* buf = nullptr;
  uint64_t len = 0;
  plist_get_data_val(n(node_), &buf, &len);
  std::string out(buf ? buf : "", buf ? len : 0);
  if (buf) free_buffer(buf);
  return out;
}

node_ref node_ref::get(std::string_view key) const {
  if (type() != kind::dict) return {};
  return node_ref(plist_dict_get_item(n(node_), std::string(key).c_str()));
}

std::vector<std::pair<std::string, node_ref>> node_ref::items() const {
  std::vector<std::pair<std::string, node_ref>> out;
  if (type() != kind::dict) return out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(n(node_), &it);
  while (it) {
    char* key = nullptr;
    plist_t val = nullptr;
    plist_dict_next_item(n(node_), it, &key, &val);
    if (!val) break;
    out.emplace_back(key ? key : "", node_ref(val));
    if (key) free_buffer(key);
  }
  std::free(it);
  return out;
}

std::vector<node_ref> node_ref::elements() const {
  std::vector<node_ref> out;
  if (type() != kind::array) return out;
  uint32_t size = plist_array_get_size(n(node_));
  for (uint32_t i = 0; i < size; ++i) out.emplace_back(plist_array_get_item(n(node_), i));
  return out;
}

void value::deleter::operator()(void* p) const { plist_free(n(p)); }

value value::dict() { return value(plist_new_dict()); }
value value::array() { return value(plist_new_array()); }
value value::string(std::string_view s) { return value(plist_new_string(std::string(s).c_str())); }
value value::integer(std::uint64_t v) {
#if !defined(ZAVRIK_LIBPLIST_23)
  // libplist 2.2 makes every new integer signed, so one above INT64_MAX would be written as a
  // negative number; only its XML reader marks such a value unsigned.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    std::string doc = "<plist version=\"1.0\"><integer>" + std::to_string(v) + "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(doc.data(), static_cast<uint32_t>(doc.size()), &node);
    if (node) return value(node);
  }
#endif
  return value(plist_new_uint(v));
}
value value::boolean(bool b) { return value(plist_new_bool(b ? 1 : 0)); }
value value::data(std::string_view bytes) { return value(plist_new_data(bytes.data(), bytes.size())); }

value& value::set(std::string_view key, value v) {
  plist_dict_set_item(n(node_.get()), std::string(key).c_str(), n(v.node_.release()));
  return *this;
}

value& value::append(value v) {
  plist_array_append_item(n(node_.get()), n(v.node_.release()));
  return *this;
}

outcome<std::string> value::to_xml() const {
  if (!node_) return fail("empty property list");
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(n(node_.get()), &xml, &len);
  if (!xml) return fail("property list could not be written as XML");
  std::string out(xml, len);
  plist_to_xml_free(xml);
  return out;
}

outcome<std::string> value::to_binary() const {
  if (!node_) return fail("empty property list");
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(n(node_.get()), &bin, &len);
  if (!bin) return fail("property list could not be written as binary");
  std::string out(bin, len);
  plist_to_bin_free(bin);
  return out;
}

outcome<value> value::parse(std::string_view bytes) {
  if (bytes.empty()) return fail("empty input is not a property list");
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return fail("property list too large");
  plist_t root = nullptr;
  // Only these two forms reach the agent; libplist 2.2 would also try JSON and OpenStep.
  std::string_view head = bytes.substr(0, 8);
  if (head.starts_with("bplist00")) {
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  } else {
    plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  }
  if (!root) return fail(head.starts_with("bplist00") ? "invalid binary property list" : "invalid XML property list");
  return value(root);
}

}  // namespace zavrik_agent::core::plist
