// The property-list reader, XML and binary: every value of a parsed document is read through
// the wrapper, and the document written out as XML parses back to the same shape. The readers of documents that arrive whole (pairing record, IORegistry entry) too.
#include <set>
#include <string>
#include <vector>

#include "core/plist.hpp"
#include "fuzz_check.hpp"
#include "ios/syscfg/pairing.hpp"
#include "tests/component_check/ioreg.hpp"

namespace {

namespace plist = zavrik_agent::core::plist;

// Every node read through the wrapper in document order, without recursion, as one text.
// `repeated_key` is set when a dictionary holds a key twice, which a binary document can do;
// `no_xml_form` when a node has no XML form of its own (a binary UID, which XML writes as a
// one-entry dictionary; a text holding U+0000).
std::string shape_of(plist::node_ref root, bool* repeated_key = nullptr, bool* no_xml_form = nullptr) {
  std::string out;
  std::vector<plist::node_ref> stack{root};
  while (!stack.empty()) {
    auto n = stack.back();
    stack.pop_back();
    out += std::to_string(static_cast<int>(n.type())) + ":";
    switch (n.type()) {
      case plist::kind::boolean: out += *n.bool_value() ? "1" : "0"; break;
      case plist::kind::integer: {
        auto u = n.uint_value();
        auto i = n.int_value();
        FUZZ_CHECK(u || i);  // a negative value is signed, any other fits unsigned
        out += u ? std::to_string(*u) : std::to_string(*i);
        break;
      }
      case plist::kind::real: (void)n.real_value(); break;
      case plist::kind::string: {
        auto text = n.string_value();
        out += std::to_string(text->size());
        // XML cannot carry U+0000 (a binary UTF-16 string can), so such a text has no XML form.
        if (text->find('\0') != std::string::npos && no_xml_form) *no_xml_form = true;
        break;
      }
      case plist::kind::data: out += std::to_string(n.data_value()->size()); break;
      case plist::kind::array: {
        auto elements = n.elements();
        out += std::to_string(elements.size());
        for (auto it = elements.rbegin(); it != elements.rend(); ++it) stack.push_back(*it);
        break;
      }
      case plist::kind::dict: {
        auto items = n.items();
        out += std::to_string(items.size());
        std::set<std::string> keys;
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
          FUZZ_CHECK(n.get(it->first));
          if (!keys.insert(it->first).second && repeated_key) *repeated_key = true;
          stack.push_back(it->second);
        }
        break;
      }
      case plist::kind::other:
        if (no_xml_form) *no_xml_form = true;
        break;
      default: break;
    }
    out += ",";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = zavrik_agent::fuzz::as_text(data, size);
  (void)zavrik_agent::ios::syscfg::parse_pairing_record(bytes);

  auto doc = plist::value::parse(bytes);
  if (!doc) return 0;
  (void)zavrik_agent::tests::component_check::ioregistry_dict(doc->ref()).get("Serial").string_value();
  bool repeated_key = false, no_xml_form = false;
  auto shape = shape_of(doc->ref(), &repeated_key, &no_xml_form);

  // The agent writes XML only (its requests, which can carry a pairing record's HostID), so
  // only the XML writer is held to giving back what was read. XML keeps one entry per key, so
  // a dictionary with a repeated key cannot come back the same, nor can a node XML has no
  // form for.
  if (repeated_key || no_xml_form) return 0;
  auto written = doc->to_xml();
  FUZZ_CHECK(written.has_value());
  auto back = plist::value::parse(*written);
  FUZZ_CHECK(back.has_value());
  auto back_shape = shape_of(back->ref());
  if (back_shape != shape) std::fprintf(stderr, "read: %s\nwritten and read back: %s\n", shape.c_str(), back_shape.c_str());
  FUZZ_CHECK(back_shape == shape);
  return 0;
}
