#include "core/plist.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zavrik_agent::core::plist {
namespace {

std::string xml_document(std::string_view body) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n") +
         std::string(body) + "\n</plist>\n";
}

// One dictionary with a value of every kind the agent reads.
const std::string sample_xml = xml_document(R"(<dict>
  <key>Name</key><string>caff&#232; &amp; t&#xe8;</string>
  <key>Count</key><integer>42</integer>
  <key>Negative</key><integer>-5</integer>
  <key>Huge</key><integer>18446744073709551615</integer>
  <key>Ratio</key><real>0.25</real>
  <key>On</key><true/>
  <key>Off</key><false/>
  <key>Blob</key><data>AAEC/w==</data>
  <key>List</key><array><string>a</string><integer>1</integer></array>
  <key>Inner</key><dict><key>Deep</key><string>yes</string></dict>
</dict>)");

void expect_sample(node_ref root) {
  ASSERT_TRUE(root.is_dict());
  EXPECT_EQ(root.get("Name").string_value(), "caff\xc3\xa8 & t\xc3\xa8");
  EXPECT_EQ(root.get("Count").uint_value(), 42u);
  EXPECT_EQ(root.get("Count").int_value(), 42);
  EXPECT_EQ(root.get("Negative").type(), kind::integer);
  EXPECT_EQ(root.get("Negative").uint_value(), std::nullopt);
  EXPECT_EQ(root.get("Negative").int_value(), -5);
  EXPECT_EQ(root.get("Huge").uint_value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(root.get("Huge").int_value(), std::nullopt);
  EXPECT_EQ(root.get("Ratio").real_value(), 0.25);
  EXPECT_EQ(root.get("On").bool_value(), true);
  EXPECT_EQ(root.get("Off").bool_value(), false);
  EXPECT_EQ(root.get("Blob").data_value(), std::string("\x00\x01\x02\xff", 4));
  auto list = root.get("List").elements();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].string_value(), "a");
  EXPECT_EQ(list[1].uint_value(), 1u);
  EXPECT_EQ(root.get("Inner").get("Deep").string_value(), "yes");

  // Wrong kinds and missing keys give none, never a converted value.
  EXPECT_EQ(root.get("Count").string_value(), std::nullopt);
  EXPECT_EQ(root.get("Name").uint_value(), std::nullopt);
  EXPECT_EQ(root.get("Ratio").uint_value(), std::nullopt);
  EXPECT_EQ(root.get("On").uint_value(), std::nullopt);
  EXPECT_EQ(root.get("Count").bool_value(), std::nullopt);
  EXPECT_FALSE(root.get("Missing"));
  EXPECT_EQ(root.get("Missing").type(), kind::none);
  EXPECT_EQ(root.get("Missing").get("Further").string_value(), std::nullopt);
  EXPECT_FALSE(root.get("List").get("Name"));
  EXPECT_TRUE(root.get("Name").elements().empty());
  EXPECT_TRUE(root.get("Name").items().empty());
}

TEST(plist_parse, xml_and_binary_forms_read_alike) {
  auto xml = value::parse(sample_xml);
  ASSERT_TRUE(xml) << xml.error();
  expect_sample(xml->ref());

  auto binary = xml->to_binary();
  ASSERT_TRUE(binary) << binary.error();
  ASSERT_TRUE(binary->starts_with("bplist00"));
  auto reread = value::parse(*binary);
  ASSERT_TRUE(reread) << reread.error();
  expect_sample(reread->ref());
}

TEST(plist_parse, negative_and_large_integers_survive_both_forms) {
  struct int_case {
    const char* xml;
    std::optional<std::uint64_t> as_uint;
    std::optional<std::int64_t> as_int;
  };
  const int_case cases[] = {
      {"0", 0u, 0},
      {"-1", std::nullopt, -1},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"9223372036854775807", 9223372036854775807u, INT64_MAX},
      {"9223372036854775808", 9223372036854775808u, std::nullopt},
      {"18446744073709551615", 18446744073709551615u, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = value::parse(xml_document(std::string("<integer>") + c.xml + "</integer>"));
    ASSERT_TRUE(v) << c.xml;
    EXPECT_EQ(v->ref().uint_value(), c.as_uint) << c.xml;
    EXPECT_EQ(v->ref().int_value(), c.as_int) << c.xml;
    auto bin = v->to_binary();
    ASSERT_TRUE(bin);
    auto back = value::parse(*bin);
    ASSERT_TRUE(back) << c.xml;
    EXPECT_EQ(back->ref().uint_value(), c.as_uint) << c.xml << " via binary";
    EXPECT_EQ(back->ref().int_value(), c.as_int) << c.xml << " via binary";
  }
}

TEST(plist_value, built_integers_keep_their_unsigned_value) {
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{2147483648u}, std::uint64_t{9223372036854775808u},
                          std::numeric_limits<std::uint64_t>::max()}) {
    auto v = value::integer(n);
    EXPECT_EQ(v.ref().uint_value(), n);
    auto xml = v.to_xml();
    ASSERT_TRUE(xml);
    auto back = value::parse(*xml);
    ASSERT_TRUE(back) << *xml;
    EXPECT_EQ(back->ref().uint_value(), n) << *xml;
  }
}

TEST(plist_value, dictionary_keys_keep_insertion_order) {
  auto d = value::dict();
  d.set("Request", value::string("Pair"));
  d.set("Label", value::string("zavrik"));
  d.set("ProtocolVersion", value::string("2"));
  d.set("Alpha", value::boolean(true));
  d.set("Data", value::data(std::string("\x00\xff", 2)));
  d.set("Count", value::integer(3));
  auto list = value::array();
  list.append(value::string("x"));
  list.append(value::integer(7));
  d.set("List", std::move(list));

  auto xml = d.to_xml();
  ASSERT_TRUE(xml) << xml.error();
  std::size_t last = 0;
  for (const char* key : {"Request", "Label", "ProtocolVersion", "Alpha", "Data", "Count", "List"}) {
    auto pos = xml->find(std::string("<key>") + key + "</key>");
    ASSERT_NE(pos, std::string::npos) << key << " missing in\n" << *xml;
    EXPECT_GT(pos, last) << key << " out of order in\n" << *xml;
    last = pos;
  }
  EXPECT_NE(xml->find("<true/>"), std::string::npos);

  // items() reports the same order, and the document reads back whole.
  auto back = value::parse(*xml);
  ASSERT_TRUE(back);
  std::vector<std::string> keys;
  for (auto& [k, v] : back->ref().items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Request", "Label", "ProtocolVersion", "Alpha", "Data", "Count", "List"}));
  EXPECT_EQ(back->ref().get("Data").data_value(), std::string("\x00\xff", 2));
  EXPECT_EQ(back->ref().get("List").elements().at(1).uint_value(), 7u);
}

TEST(plist_value, setting_an_existing_key_replaces_its_value) {
  auto d = value::dict();
  d.set("A", value::string("one"));
  d.set("B", value::string("two"));
  d.set("A", value::string("three"));
  auto items = d.ref().items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(d.ref().get("A").string_value(), "three");
}

TEST(plist_value, an_empty_value_cannot_be_written) {
  value empty;
  EXPECT_FALSE(empty);
  EXPECT_FALSE(empty.ref());
  EXPECT_FALSE(empty.to_xml());
  EXPECT_FALSE(empty.to_binary());
}

TEST(plist_parse, bad_input_gives_an_error_value) {
  const std::string inputs[] = {
      "",
      "hello",
      "<plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key>",
      "<?xml version=\"1.0\"?><plist><integer>12x</integer></plist>",
      "{\"json\": true}",
      "bplist00",
      "bplist00garbage-garbage-garbage-garbage",
      std::string("\x00\x01\x02\x03\xff\xfe", 6),
      std::string(40, '\0'),
  };
  for (const auto& in : inputs) {
    auto v = value::parse(in);
    if (v) {
      // Whatever libplist makes of it, it must not crash and must be writable again.
      EXPECT_TRUE(v->to_xml()) << testing::PrintToString(in);
    } else {
      EXPECT_FALSE(v.error().empty());
    }
  }
  EXPECT_FALSE(value::parse(""));
  EXPECT_EQ(value::parse("").error(), "empty input is not a property list");
  EXPECT_FALSE(value::parse("hello"));
  EXPECT_FALSE(value::parse("bplist00"));
}

TEST(plist_parse, every_truncation_of_a_binary_plist_is_handled) {
  auto v = value::parse(sample_xml);
  ASSERT_TRUE(v);
  auto bin = v->to_binary();
  ASSERT_TRUE(bin);
  // Every prefix, and the whole document with one byte flipped at each position: parse must
  // return (a value or an error) without reading out of bounds.
  for (std::size_t n = 0; n < bin->size(); ++n) {
    auto cut = value::parse(std::string_view(*bin).substr(0, n));
    if (cut) (void)cut->to_xml();
  }
  for (std::size_t i = 8; i < bin->size(); ++i) {
    std::string flipped = *bin;
    flipped[i] = static_cast<char>(flipped[i] ^ 0xff);
    auto r = value::parse(flipped);
    if (r) (void)r->to_xml();
  }
}

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A binary property list of arrays, object i holding the objects refs[i] (4-byte references),
// object 0 on top.
std::string binary_of_arrays(const std::vector<std::vector<std::uint32_t>>& refs) {
  std::string doc = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& r : refs) {
    offsets.push_back(doc.size());
    if (r.size() < 15) {
      doc.push_back(static_cast<char>(0xa0 | r.size()));
    } else {
      doc.push_back('\xaf');
      doc.push_back('\x12');  // a 4-byte integer count follows
      put_be(doc, r.size(), 4);
    }
    for (auto i : r) put_be(doc, i, 4);
  }
  std::uint64_t table = doc.size();
  for (auto off : offsets) put_be(doc, off, 4);
  doc.append(6, '\0');
  doc.push_back(4);  // offset size
  doc.push_back(4);  // reference size
  put_be(doc, offsets.size(), 8);
  put_be(doc, 0, 8);  // top object
  put_be(doc, table, 8);
  return doc;
}

// `nested` arrays, each holding the next; `cyclic` makes the innermost hold the outermost.
std::string nested_binary(std::uint32_t nested, bool cyclic = false) {
  std::vector<std::vector<std::uint32_t>> refs(nested + 1);
  for (std::uint32_t i = 0; i < nested; ++i) refs[i] = {i + 1};
  if (cyclic) refs[nested] = {0};
  return binary_of_arrays(refs);
}

TEST(plist_parse, hostile_nesting_is_refused_without_overflowing_the_stack) {
  // A few hundred kilobytes nested a hundred thousand deep would overflow libplist's recursion.
  auto deep = value::parse(nested_binary(100000));
  EXPECT_FALSE(deep);
  // The same depth reached through objects already walked: the top holds the chain's objects
  // innermost first, so a walk that skips seen objects would find every path short.
  std::vector<std::vector<std::uint32_t>> shared(2001);
  for (std::uint32_t i = 1; i < 2000; ++i) shared[i] = {i + 1};
  for (std::uint32_t i = 2000; i >= 1; --i) shared[0].push_back(i);
  EXPECT_FALSE(value::parse(binary_of_arrays(shared)));
  std::string deep_xml = "<plist version=\"1.0\">";
  for (int i = 0; i < 100000; ++i) deep_xml += "<array>";
  for (int i = 0; i < 100000; ++i) deep_xml += "</array>";
  deep_xml += "</plist>";
  auto deep_x = value::parse(deep_xml);
  EXPECT_FALSE(deep_x);
  if (deep_x) (void)deep_x->to_xml();

  EXPECT_FALSE(value::parse(nested_binary(3, true))) << "a cycle is no property list";

  // Ordinary depths read, and write back, as before.
  for (std::uint32_t n : {0u, 1u, 40u}) {
    auto ok = value::parse(nested_binary(n));
    ASSERT_TRUE(ok) << n << ": " << ok.error();
    node_ref cur = ok->ref();
    std::uint32_t depth = 0;
    while (!cur.elements().empty()) {
      cur = cur.elements().front();
      ++depth;
    }
    EXPECT_EQ(depth, n);
    EXPECT_TRUE(ok->to_xml());
  }
  std::string xml40 = "<plist version=\"1.0\">";
  for (int i = 0; i < 40; ++i) xml40 += "<array><dict/><array/>";
  for (int i = 0; i < 40; ++i) xml40 += "</array>";
  xml40 += "</plist>";
  EXPECT_TRUE(value::parse(xml40));
}

TEST(plist_parse, references_that_expand_without_end_are_refused) {
  // 40 arrays, each holding the next twice: 400 bytes that expand to 2^40 objects.
  std::vector<std::vector<std::uint32_t>> refs(41);
  for (std::uint32_t i = 0; i < 40; ++i) refs[i] = {i + 1, i + 1};
  auto r = value::parse(binary_of_arrays(refs));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "property list too large");

  // Shared objects as such are fine (writers share equal strings between dictionaries).
  std::vector<std::vector<std::uint32_t>> few(11);
  for (std::uint32_t i = 0; i < 10; ++i) few[i] = {i + 1, i + 1};
  auto ok = value::parse(binary_of_arrays(few));
  EXPECT_TRUE(ok) << ok.error();
}

// {key: value} as a binary property list, the two objects given encoded.
std::string binary_dict_of_one(const std::string& key, const std::string& value) {
  std::string doc = "bplist00";
  std::string table;
  for (const std::string& o : {std::string("\xd1\x01\x02"), key, value}) {
    table.push_back(static_cast<char>(doc.size()));
    doc += o;
  }
  const auto table_at = doc.size();
  doc += table;
  doc.append(6, '\0');
  doc += std::string("\x01\x01", 2);  // offset and reference sizes
  put_be(doc, 3, 8);
  put_be(doc, 0, 8);
  put_be(doc, table_at, 8);
  return doc;
}

std::string utf16_object(std::u16string_view s) {
  std::string o(1, static_cast<char>(0x60 | s.size()));
  for (char16_t c : s) {
    o.push_back(static_cast<char>(c >> 8));
    o.push_back(static_cast<char>(c & 0xff));
  }
  return o;
}

std::string ascii_object(std::string_view s) { return static_cast<char>(0x50 | s.size()) + std::string(s); }

// libplist 2.2 asserts, ending the process, when it reads a string or a key whose length is not
// its strlen. A NUL in a string value is data, read with the value's length; a NUL in a key
// refuses the document before any key is read. (libplist 2.2's XML reader itself turns what
// follows a NUL inside one text into NULs, so the XML cases put the NUL last.)
TEST(plist_parse, a_nul_is_data_in_a_string_and_refuses_a_key) {
  using namespace std::string_view_literals;
  const std::string nul(1, '\0');
  // The smallest such document: 18 bytes, no plist element at all.
  auto bare = value::parse("<string>" + nul + "</string>");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->ref().string_value(), nul);

  const struct {
    const char* name;
    std::string doc;
    std::string value;  // the value under "K"
  } readable[] = {
      {"XML", xml_document("<dict><key>K</key><string>F8Y9" + nul + "</string></dict>"), "F8Y9" + nul},
      {"binary UTF-16", binary_dict_of_one(ascii_object("K"), utf16_object(u"F8\u00e9\u0000Y9"sv)),
       "F8\xc3\xa9" + nul + "Y9"},
  };
  for (const auto& r : readable) {
    auto v = value::parse(r.doc);
    ASSERT_TRUE(v) << r.name << ": " << v.error();
    EXPECT_EQ(v->ref().get("K").string_value(), r.value) << r.name;
    auto items = v->ref().items();
    ASSERT_EQ(items.size(), 1u) << r.name;
    EXPECT_EQ(items[0].first, "K") << r.name;
    EXPECT_EQ(items[0].second.string_value(), r.value) << r.name;
    EXPECT_TRUE(v->to_xml()) << r.name;
  }

  const struct {
    const char* name;
    std::string doc;
    std::string error;
  } refused[] = {
      {"XML key", xml_document("<dict><key>K" + nul + "</key><string>x</string></dict>"),
       "property list holds a NUL character outside a string"},
      {"XML key in CDATA", xml_document("<dict><key><![CDATA[<string>" + nul + "</string>]]></key><string>x</string></dict>"),
       "property list holds a NUL character outside a string"},
      {"XML string in CDATA", xml_document("<dict><key>K</key><string><![CDATA[" + nul + "]]></string></dict>"),
       "property list holds a NUL character outside a string"},
      {"XML between elements", xml_document("<dict>" + nul + "<key>K</key><string>x</string></dict>"),
       "property list holds a NUL character outside a string"},
      {"binary UTF-16 key", binary_dict_of_one(utf16_object(u"K\u0000\u00e9"sv), ascii_object("x")),
       "property list key holds a NUL character"},
      {"binary ASCII key", binary_dict_of_one(ascii_object("K" + nul + "L"), ascii_object("x")),
       "property list key holds a NUL character"},
  };
  for (const auto& r : refused) {
    auto v = value::parse(r.doc);
    ASSERT_FALSE(v) << r.name;
    EXPECT_EQ(v.error(), r.error) << r.name;
  }

  // A NUL in a value after a comment, and a UTF-16 value that is U+0000 alone, pass.
  EXPECT_TRUE(value::parse(xml_document("<dict><key>K</key><!-- x --><string>" + nul + "</string></dict>")));
  auto lone = value::parse(binary_dict_of_one(utf16_object(u"K\u00e9"sv), utf16_object(u"\u0000"sv)));
  ASSERT_TRUE(lone) << lone.error();
  EXPECT_EQ(lone->ref().items().at(0).second.string_value(), nul);
}

TEST(plist_parse, every_truncation_of_an_xml_plist_is_handled) {
  for (std::size_t n = 0; n < sample_xml.size(); n += 7) {
    auto cut = value::parse(std::string_view(sample_xml).substr(0, n));
    if (cut) (void)cut->to_xml();
  }
}

}  // namespace
}  // namespace zavrik_agent::core::plist
