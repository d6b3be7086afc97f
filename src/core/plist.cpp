#include "core/plist.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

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

// libplist reads and writes nested containers recursively, so a document of a few hundred
// kilobytes nested tens of thousands deep overflows the stack. Real property lists nest a
// few levels; deeper ones are refused before libplist sees them.
constexpr std::size_t max_nesting = 512;
// libplist also copies an object once per reference to it, so a few hundred bytes of arrays
// that each refer twice to the next expand without end. The expanded tree is capped.
constexpr std::uint64_t max_expanded_objects = std::uint64_t{1} << 22;

std::optional<std::uint64_t> big_endian(std::string_view b, std::uint64_t off, std::size_t len) {
  if (len == 0 || len > 8 || off > b.size() || b.size() - off < len) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

// Why libplist must not read this binary property list (too deep, or too large once every
// reference is expanded), found by a walk without recursion that visits each object once.
// A malformed or cyclic document passes: libplist rejects it itself.
std::optional<std::string_view> binary_shape_error(std::string_view b) {
  if (b.size() < 8 + 32) return std::nullopt;
  const std::size_t trailer = b.size() - 32;
  const std::size_t offset_size = static_cast<unsigned char>(b[trailer + 6]);
  const std::size_t ref_size = static_cast<unsigned char>(b[trailer + 7]);
  auto count = big_endian(b, trailer + 8, 8), top = big_endian(b, trailer + 16, 8), table = big_endian(b, trailer + 24, 8);
  if (!count || !top || !table || *top >= *count || offset_size == 0 || offset_size > 8 || ref_size == 0 ||
      ref_size > 8 || *table > trailer || (trailer - *table) / offset_size < *count) {
    return std::nullopt;
  }
  // A container's references: where they start and how many there are (none for other objects).
  auto refs_of = [&](std::uint64_t obj) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    auto off = big_endian(b, *table + obj * offset_size, offset_size);
    if (!off || *off >= trailer) return std::nullopt;
    unsigned marker = static_cast<unsigned char>(b[*off]);
    unsigned type = marker >> 4;
    if (type != 0xA && type != 0xC && type != 0xD) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    std::uint64_t n = marker & 0x0F, pos = *off + 1;
    if (n == 0x0F) {  // the count follows as an integer object
      if (pos >= trailer || (static_cast<unsigned char>(b[pos]) >> 4) != 0x1) return std::nullopt;
      std::size_t len = std::size_t{1} << (static_cast<unsigned char>(b[pos]) & 0x0F);
      auto v = big_endian(b, pos + 1, len);
      if (!v) return std::nullopt;
      n = *v;
      pos += 1 + len;
    }
    if (pos > trailer || n > (trailer - pos) / ref_size / (type == 0xD ? 2 : 1)) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{pos, type == 0xD ? 2 * n : n};
  };
  // Post-order over the object graph: each object's nesting depth and expanded size, once.
  struct shape {
    std::uint32_t size = 0;   // capped at max_expanded_objects + 1
    std::uint16_t depth = 0;  // 0: not yet known; capped at max_nesting + 1
  };
  std::vector<shape> known(*count);
  std::vector<std::uint8_t> open(*count, 0);
  struct frame {
    std::uint64_t obj, pos, left;
    shape sum;  // over the children seen so far
  };
  std::vector<frame> stack;
  auto enter = [&](std::uint64_t obj) {
    auto refs = refs_of(obj);
    if (!refs) return false;
    open[obj] = 1;
    stack.push_back({obj, refs->first, refs->second, {}});
    return true;
  };
  auto add = [](shape& sum, const shape& child) {
    sum.depth = std::max(sum.depth, child.depth);
    sum.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{sum.size} + child.size, max_expanded_objects + 1));
  };
  if (!enter(*top)) return std::nullopt;
  while (true) {
    frame& f = stack.back();
    if (f.left == 0) {
      shape done{static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{f.sum.size} + 1, max_expanded_objects + 1)),
                 static_cast<std::uint16_t>(f.sum.depth + 1)};
      if (done.depth > max_nesting) return "property list nested too deeply";
      if (done.size > max_expanded_objects) return "property list too large";
      known[f.obj] = done;
      open[f.obj] = 0;
      stack.pop_back();
      if (stack.empty()) return std::nullopt;
      add(stack.back().sum, done);
      continue;
    }
    auto child = big_endian(b, f.pos, ref_size);
    f.pos += ref_size;
    --f.left;
    if (!child || *child >= *count || open[*child]) return std::nullopt;
    if (known[*child].depth) {
      add(f.sum, known[*child]);
    } else if (!enter(*child)) {
      return std::nullopt;
    }
  }
}

// The same for XML: counts open <array> and <dict> elements. Tags inside comments count too,
// which can only refuse a contrived document, never let a deep one through.
bool xml_too_deep(std::string_view x) {
  std::size_t depth = 0;
  for (auto lt = x.find('<'); lt != std::string_view::npos; lt = x.find('<', lt + 1)) {
    std::string_view tag = x.substr(lt + 1);
    bool closing = tag.starts_with('/');
    if (closing) tag.remove_prefix(1);
    std::size_t name_len = tag.starts_with("array") ? 5 : tag.starts_with("dict") ? 4 : 0;
    if (name_len == 0 || (tag.size() > name_len && tag[name_len] != '>' && tag[name_len] != '/' &&
                          tag[name_len] != ' ' && tag[name_len] != '\t' && tag[name_len] != '\n' &&
                          tag[name_len] != '\r')) {
      continue;
    }
    auto gt = tag.find('>');
    if (gt == std::string_view::npos) break;
    if (closing) {
      if (depth > 0) --depth;
    } else if (tag[gt - 1] != '/' && ++depth > max_nesting) {
      return true;
    }
  }
  return false;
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
    if (auto error = binary_shape_error(bytes)) return fail(std::string(*error));
  } else if (xml_too_deep(bytes)) {
    return fail("property list nested too deeply");
  }
  if (head.starts_with("bplist00")) {
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  } else {
    plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  }
  if (!root) return fail(head.starts_with("bplist00") ? "invalid binary property list" : "invalid XML property list");
  return value(root);
}

}  // namespace zavrik_agent::core::plist
