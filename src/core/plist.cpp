#include "core/plist.hpp"

#include <plist/plist.h>

// Gone from libplist 2.3 (free_buffer frees what they freed), or changed in it (plist_from_memory
// gained an argument; parse() picks the reader itself): a call compiles on 2.2 and breaks on a Mac.
#pragma GCC poison plist_to_xml_free plist_to_bin_free plist_from_memory

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

namespace zavrik_agent::core::plist {
namespace {

plist_t n(void* p) { return static_cast<plist_t>(p); }

// Every buffer libplist hands out (a written document, a key, a data value) is freed here:
// 2.3 and later have plist_mem_free and no longer the per-format frees that 2.2 has.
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

// Where a binary property list keeps its objects, read from its trailer; none when the trailer
// is malformed (libplist then rejects the document itself).
struct binary_layout {
  std::string_view bytes;
  std::size_t trailer = 0;  // where the 32-byte trailer starts: objects end before it
  std::size_t offset_size = 0, ref_size = 0;
  std::uint64_t count = 0, top = 0, table = 0;

  std::optional<binary_layout> static read(std::string_view b) {
    if (b.size() < 8 + 32) return std::nullopt;
    binary_layout l;
    l.bytes = b;
    l.trailer = b.size() - 32;
    l.offset_size = static_cast<unsigned char>(b[l.trailer + 6]);
    l.ref_size = static_cast<unsigned char>(b[l.trailer + 7]);
    auto count = big_endian(b, l.trailer + 8, 8), top = big_endian(b, l.trailer + 16, 8),
         table = big_endian(b, l.trailer + 24, 8);
    if (!count || !top || !table || *top >= *count || l.offset_size == 0 || l.offset_size > 8 || l.ref_size == 0 ||
        l.ref_size > 8 || *table > l.trailer || (l.trailer - *table) / l.offset_size < *count) {
      return std::nullopt;
    }
    l.count = *count;
    l.top = *top;
    l.table = *table;
    return l;
  }

  std::optional<std::uint64_t> offset_of(std::uint64_t obj) const {
    auto off = big_endian(bytes, table + obj * offset_size, offset_size);
    if (!off || *off >= trailer) return std::nullopt;
    return off;
  }

  // The object's marker type (high nibble) and its length field, read past a long count, and
  // where its contents start.
  struct header {
    unsigned type;
    std::uint64_t n, pos;
  };
  std::optional<header> header_of(std::uint64_t obj) const {
    auto off = offset_of(obj);
    if (!off) return std::nullopt;
    unsigned marker = static_cast<unsigned char>(bytes[*off]);
    header h{marker >> 4, marker & 0x0Fu, *off + 1};
    if (h.n == 0x0F) {  // the count follows as an integer object
      if (h.pos >= trailer || (static_cast<unsigned char>(bytes[h.pos]) >> 4) != 0x1) return std::nullopt;
      std::size_t len = std::size_t{1} << (static_cast<unsigned char>(bytes[h.pos]) & 0x0F);
      auto v = big_endian(bytes, h.pos + 1, len);
      if (!v) return std::nullopt;
      h.n = *v;
      h.pos += 1 + len;
    }
    return h;
  }

  // A container's references: where they start and how many there are (none for other
  // objects). A dictionary's keys come first, then as many values.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> refs_of(std::uint64_t obj) const {
    auto off = offset_of(obj);
    if (!off) return std::nullopt;
    unsigned type = static_cast<unsigned char>(bytes[*off]) >> 4;
    if (type != 0xA && type != 0xC && type != 0xD) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    auto h = header_of(obj);
    if (!h || h->pos > trailer || h->n > (trailer - h->pos) / ref_size / (type == 0xD ? 2 : 1)) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{h->pos, type == 0xD ? 2 * h->n : h->n};
  }
};

// Whether a string object (ASCII or UTF-16) holds a NUL character.
bool string_holds_nul(const binary_layout& l, std::uint64_t obj) {
  auto h = l.header_of(obj);
  if (!h) return false;  // libplist rejects it
  std::size_t unit = h->type == 0x5 ? 1 : h->type == 0x6 ? 2 : 0;
  if (unit == 0 || h->pos > l.trailer || h->n > (l.trailer - h->pos) / unit) return false;
  for (std::uint64_t i = 0; i < h->n; ++i) {
    bool zero = true;
    for (std::size_t k = 0; k < unit; ++k) zero = zero && l.bytes[h->pos + i * unit + k] == '\0';
    if (zero) return true;
  }
  return false;
}

// Why libplist must not read this binary property list, found by a walk without recursion that
// visits each object reachable from the top once: too deep, too large once every reference is
// expanded, or a key holding a NUL (libplist 2.2 asserts that a key's length equals its strlen
// whenever a key is read, which would end the process; a NUL in a string value is read with the
// value's length and stays data). A malformed or cyclic document passes: libplist rejects it.
std::optional<std::string_view> binary_refusal(const binary_layout& l) {
  // Post-order over the object graph: each object's nesting depth and expanded size, once.
  struct shape {
    std::uint32_t size = 0;   // capped at max_expanded_objects + 1
    std::uint16_t depth = 0;  // 0: not yet known; capped at max_nesting + 1
  };
  std::vector<shape> known(l.count);
  std::vector<std::uint8_t> open(l.count, 0);
  std::vector<std::uint8_t> clean_key(l.count, 0);  // 1: a key already found free of NULs
  struct frame {
    std::uint64_t obj, pos, left;
    std::uint64_t keys_left;  // a dictionary's references start with its keys
    shape sum;                // over the children seen so far
  };
  std::vector<frame> stack;
  auto enter = [&](std::uint64_t obj) {
    auto refs = l.refs_of(obj);
    if (!refs) return false;
    open[obj] = 1;
    bool dict = (static_cast<unsigned char>(l.bytes[*l.offset_of(obj)]) >> 4) == 0xD;
    stack.push_back({obj, refs->first, refs->second, dict ? refs->second / 2 : 0, {}});
    return true;
  };
  auto add = [](shape& sum, const shape& child) {
    sum.depth = std::max(sum.depth, child.depth);
    sum.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{sum.size} + child.size, max_expanded_objects + 1));
  };
  if (!enter(l.top)) return std::nullopt;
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
    auto child = big_endian(l.bytes, f.pos, l.ref_size);
    f.pos += l.ref_size;
    --f.left;
    if (!child || *child >= l.count || open[*child]) return std::nullopt;
    if (f.keys_left > 0) {
      --f.keys_left;
      if (!clean_key[*child]) {
        if (string_holds_nul(l, *child)) return "property list key holds a NUL character";
        clean_key[*child] = 1;
      }
    }
    if (known[*child].depth) {
      add(f.sum, known[*child]);
    } else if (!enter(*child)) {
      return std::nullopt;
    }
  }
}

// XML has no NUL character at all, but libplist reads one inside text as data. Only a NUL in the
// plain text of a <string> element is let through (read with the value's length); anywhere
// else, in a key above all, the document is refused before libplist walks it. Comments and
// CDATA sections are passed over whole, since tags inside them are text; a NUL inside one refuses
// the document too, as a CDATA section is data of whatever element holds it.
bool xml_nul_outside_string(std::string_view x) {
  bool in_string = false;    // the last tag opened a <string> element
  bool nul_pending = false;  // a NUL was seen since; the next tag must close that <string>
  std::size_t i = 0;
  while (i < x.size()) {
    if (x[i] == '\0') {
      if (!in_string) return true;
      nul_pending = true;
      ++i;
      continue;
    }
    if (x[i] != '<') {
      ++i;
      continue;
    }
    std::string_view rest = x.substr(i);
    if (nul_pending && !rest.starts_with("</string>")) return true;
    nul_pending = false;
    in_string = rest.starts_with("<string>");
    std::string_view close = rest.starts_with("<!--") ? "-->" : rest.starts_with("<![CDATA[") ? "]]>" : "";
    if (close.empty()) {
      ++i;
      continue;
    }
    auto end = x.find(close, i + 4);
    if (x.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i).find('\0') !=
        std::string_view::npos) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    i = end + close.size();
  }
  return nul_pending;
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
  // With its length: libplist 2.2's plist_get_string_val asserts that a string holds no NUL.
  uint64_t len = 0;
  const char* s = plist_get_string_ptr(n(node_), &len);
  if (!s) return std::string();
  return std::string(s, len);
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
  // Reading a key asserts in libplist 2.2 when it holds a NUL; parse() refuses such documents.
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
  std::free(it);  // an iterator is the caller's to free with free() in every version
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
  free_buffer(xml);
  return out;
}

outcome<std::string> value::to_binary() const {
  if (!node_) return fail("empty property list");
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(n(node_.get()), &bin, &len);
  if (!bin) return fail("property list could not be written as binary");
  std::string out(bin, len);
  free_buffer(bin);
  return out;
}

outcome<value> value::parse(std::string_view bytes) {
  if (bytes.empty()) return fail("empty input is not a property list");
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return fail("property list too large");
  plist_t root = nullptr;
  // Only these two forms reach the agent; libplist 2.2 would also try JSON and OpenStep.
  std::string_view head = bytes.substr(0, 8);
  if (head.starts_with("bplist00")) {
    if (auto layout = binary_layout::read(bytes)) {
      if (auto error = binary_refusal(*layout)) return fail(std::string(*error));
    }
  } else {
    if (xml_too_deep(bytes)) return fail("property list nested too deeply");
    if (xml_nul_outside_string(bytes)) return fail("property list holds a NUL character outside a string");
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
