/*
 * Tests the component check in three layers. The first layer covers the pure helpers, which pick
 * serial-bearing IORegistry keys, clean their values, label SysCfg and registry keys, and turn a
 * component list into a pass, fail or skip result frame. The second layer drives
 * run_component_check through a tool runner that returns scripted answers per command line. In
 * that layer the fixture points HOME and the usbmuxd socket at an empty temporary directory, so
 * the SysCfg query fails and ideviceinfo and idevicediagnostics are asked in a fixed order. The
 * last tests start a Python phone simulator as a child process, so the SysCfg query is answered
 * from a scenario JSON. The scenarios include a silent usbmuxd and NUL characters inside replies.
 */
#include "tests/component_check/component_check.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "core/plist.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_helpers.hpp"
#include "tests/component_check/ioreg.hpp"

// Declared so posix_spawn can hand the simulator this process's environment as it stands at spawn
// time.
extern char** environ;

namespace zavrik_agent::tests::component_check {
namespace {

using core::json;
using core::plist::value;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::scoped_env;
using ::testing::ElementsAre;

// What `idevicediagnostics ioregentry product` prints: mostly NUL-padded data values.
const char* const PRODUCT_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>IORegistry</key>
	<dict>
		<key>mlb-serial-number</key>
		<data>
		QzBMOTMyMDFBQkNERUZHSAAAAAAAAAAAAAAAAAAAAAA=
		</data>
		<key>product-name</key>
		<data>
		aVBob25lIDExAA==
		</data>
		<key>region-info</key>
		<data>
		WkQvQQAAAAA=
		</data>
		<key>WiFi-Module-Serial</key>
		<string>  C0L945 0XYZ  </string>
		<key>device-serial-num</key>
		<integer>123456789</integer>
		<key>short-serial</key>
		<string>AB CDE</string>
		<key>Battery-SerialNumber</key>
		<data>
		AAAgQzBMOTI4MFFRUSAKAAA=
		</data>
	</dict>
	<key>Status</key>
	<string>Success</string>
</dict>
</plist>
)";

// A battery registry entry in which Serial is the only string; CycleCount and DesignCapacity are
// integers. The battery test expects Serial back exactly as written.
const char* const BATTERY_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>IORegistry</key>
	<dict>
		<key>CycleCount</key>
		<integer>312</integer>
		<key>Serial</key>
		<string>F8Y9301ABCD1234</string>
		<key>DesignCapacity</key>
		<integer>3110</integer>
	</dict>
	<key>Status</key>
	<string>Success</string>
</dict>
</plist>
)";

// Phone serial "F2LZ7..." dates 2019 week 33 (Z: 2019 second half, 7: week 7 + 26).
constexpr const char* PHONE_SERIAL = "F2LZ7ABCHG7F";
// The reference date for helper tests that take the phone date directly rather than decoding
// PHONE_SERIAL; components are compared against it.
constexpr production_date PHONE_DATE{2019, 33};

// Wraps a registry dictionary in the same shape as the product and battery replies: an IORegistry
// entry plus Status "Success".
value ioreg_reply(value registry) {
  value reply = value::dict();
  reply.set("IORegistry", std::move(registry));
  reply.set("Status", value::string("Success"));
  return reply;
}

// Chains the two extraction steps, so a test can compare a whole reply against its sorted list of
// (key, cleaned serial) pairs.
std::vector<std::pair<std::string, std::string>> serials_of(const value& reply) {
  return ioregistry_serials(ioregistry_dict(reply.ref()));
}

// The lookup gives a falsy reference for a non-dictionary root, for a missing IORegistry key and
// for an empty node_ref. When the key exists, it returns the key's value whatever its type.
TEST(ioregistry_dict, takes_the_registry_entry_of_a_dictionary_only) {
  auto xml = value::parse(PRODUCT_XML);
  ASSERT_TRUE(xml);
  EXPECT_TRUE(ioregistry_dict(xml->ref()).is_dict());

  value not_a_dict = value::array();
  not_a_dict.append(ioreg_reply(value::dict()));
  // The root here is an array holding a valid reply; the lookup does not descend into arrays.
  EXPECT_FALSE(ioregistry_dict(not_a_dict.ref()));

  value without = value::dict();
  without.set("Status", value::string("Success"));
  EXPECT_FALSE(ioregistry_dict(without.ref()));

  // Present but not a dictionary: handed back, the caller rejects it.
  value text = value::dict();
  text.set("IORegistry", value::string("nope"));
  EXPECT_TRUE(ioregistry_dict(text.ref()));
  EXPECT_FALSE(ioregistry_dict(text.ref()).is_dict());
  // A default-constructed node_ref yields a falsy result rather than failing.
  EXPECT_FALSE(ioregistry_dict(core::plist::node_ref()));
}

// Only three of the seven keys survive. product-name and region-info have no "serial" in the key,
// and device-serial-num holds an integer. short-serial shrinks to the five bytes "ABCDE" once its
// blank goes, below the six-byte minimum.
TEST(ioregistry_serials, filters_reduces_and_sorts_a_real_product_entry) {
  auto xml = value::parse(PRODUCT_XML);
  ASSERT_TRUE(xml);
  const auto expected = std::vector<std::pair<std::string, std::string>>{
      // Byte order: capitals before lower case.
      {"Battery-SerialNumber", "C0L9280QQQ"},  // NULs, then blanks and a line end trimmed
      {"WiFi-Module-Serial", "C0L9450XYZ"},    // the inner blank is dropped
      {"mlb-serial-number", "C0L93201ABCDEFGH"},
  };
  EXPECT_EQ(serials_of(*xml), expected);

  // The same registry as a binary property list reads the same.
  auto binary = xml->to_binary();
  ASSERT_TRUE(binary);
  auto reread = value::parse(*binary);
  ASSERT_TRUE(reread);
  EXPECT_EQ(serials_of(*reread), expected);
}

// Each row is a key, its value and the cleaned serial expected, or nullopt when the pair is
// dropped. The rows show the rules: the key contains "serial" in any case; the value is a string
// or data; outer NULs, then white space, are trimmed, and blanks, control bytes and non-ASCII
// bytes are dropped; the result is 6 to 30 bytes.
TEST(ioregistry_serials, value_rules_table) {
  struct row {
    const char* key;
    value v;
    std::optional<std::string> kept;
  };
  std::vector<row> rows;
  rows.push_back({"SERIAL", value::string("ABCDEF"), "ABCDEF"});              // 6 bytes: kept
  rows.push_back({"a-serial", value::string("ABCDE"), std::nullopt});         // 5 bytes
  // 30 bytes is kept and 31 is dropped, so 30 is the inclusive upper bound.
  rows.push_back({"b-serial", value::string(std::string(30, 'X')), std::string(30, 'X')});
  rows.push_back({"c-serial", value::string(std::string(31, 'X')), std::nullopt});
  rows.push_back({"d-serial", value::string(" AB\tCD\xc3\xa9" "EF\x7f"), "ABCDEF"});  // reduced to 6
  rows.push_back({"e-Serial", value::data(std::string("\0\0ABC\xff" "DEF\0", 10)), "ABCDEF"});  // U+FFFD dropped
  rows.push_back({"f-serial", value::data(std::string("\0\0\0\0", 4)), std::nullopt});
  // Only white space remains after trimming, so the empty result falls under the minimum.
  rows.push_back({"g-serial", value::data(" \n "), std::nullopt});
  // Integers and booleans are not read as serials even when the key matches.
  rows.push_back({"h-serial", value::integer(12345678), std::nullopt});
  rows.push_back({"i-serial", value::boolean(true), std::nullopt});
  rows.push_back({"CameraSerNum", value::string("ABCDEFGH"), std::nullopt});  // no "serial" in the key
  // "sErIaL" in the middle of the key still matches: the search ignores case and position.
  rows.push_back({"j-sErIaL-x", value::string("ABCDEFGH"), "ABCDEFGH"});
  // Blanks inside NUL padding: NULs first, then the white space.
  rows.push_back({"k-serial", value::data(std::string("\0 ABCDEF \0", 10)), "ABCDEF"});
  // White space then NULs on the outside: the NULs are inside the trimmed text and are dropped.
  rows.push_back({"l-serial", value::data(std::string(" \0ABCDEF\0 ", 10)), "ABCDEF"});

  // All rows go into one dictionary. The expected list is sorted afterwards because the function
  // returns pairs in byte order of key, not in insertion order.
  value registry = value::dict();
  std::vector<std::pair<std::string, std::string>> expected;
  for (auto& r : rows) {
    if (r.kept) expected.emplace_back(r.key, *r.kept);
    registry.set(r.key, std::move(r.v));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ioregistry_serials(registry.ref()), expected);
  // A value that is not a dictionary yields an empty list rather than an error.
  EXPECT_TRUE(ioregistry_serials(value::string("x").ref()).empty());
}

// Ten SysCfg keys have fixed labels, and the lookup is case-sensitive: "mlb#" keeps its own text.
// Other keys get derived labels, such as "CLHS" spelled out letter by letter, "SerialNumber"
// becoming empty and "Rear-camera-serial" becoming "Rear Camera".
TEST(syscfg_labels, known_keys_and_the_rest) {
  EXPECT_EQ(SYSCFG_COMPONENT_LABELS.size(), 10u);
  const std::pair<const char*, const char*> cases[] = {
      {"MLB#", "Mainboard"},       {"BCMS", "Camera Posteriore"}, {"FCMS", "Camera Frontale"},
      {"Batt", "Batteria"},        {"LCM#", "Display"},           {"MtSN", "Display"},
      {"NSrN", "Touch/Face ID"},   {"WMac", "WiFi"},              {"BMac", "Bluetooth"},
      {"EMac", "Ethernet"},        {"mlb#", "mlb#"},              {"CLHS", "C L H S"},
      {"SerialNumber", ""},        {"Rear-camera-serial", "Rear Camera"},
  };
  for (const auto& [key, label] : cases) EXPECT_EQ(syscfg_label_for_key(key), label) << key;
}

// SysCfg entries are walked in key byte order, and each label is added once, by the first key that
// carries it. Labels already in the list are left alone, and a value that cannot be dated keeps
// its component with NOTE_UNDATED.
TEST(append_syscfg_components, one_component_per_label_in_key_order) {
  ios::syscfg::SysCfgInfo info;
  info.entries = {
      {"MtSN", "C0L9500MTSN"},   // same label as LCM#, which sorts first
      {"LCM#", "C0L9300LCM1"},
      {"WMac", "C0L9310WMAC"},
      {"BMac", "C0L9450BMAC"},   // 2019/45 > 2019/33 + 8
      {"CLHS", "C0L9320CLHS"},
      {"Mod#", "undated-value"},
  };
  // The list already holds the wireless board. The appended ones follow it in byte order BMac,
  // CLHS, LCM#, Mod#, WMac. MtSN sorts after Mod#, and its "Display" label is already taken by
  // LCM#, so it is skipped.
  std::vector<ComponentResult> list{check_component("C0L9330WBRD", 2019, 33, "Scheda WiFi/BT")};
  append_syscfg_components(list, info, PHONE_DATE);
  std::vector<std::string> labels, serials;
  for (const auto& c : list) {
    labels.push_back(c.label);
    serials.push_back(c.serial);
  }
  EXPECT_THAT(labels, ElementsAre("Scheda WiFi/BT", "Bluetooth", "C L H S", "Display", "Mod#", "WiFi"));
  EXPECT_THAT(serials, ElementsAre("C0L9330WBRD", "C0L9450BMAC", "C0L9320CLHS", "C0L9300LCM1", "undated-value",
                                   "C0L9310WMAC"));
  // list[1] is BMac, dated after the phone date plus eight weeks, so it is marked replaced.
  EXPECT_TRUE(list[1].replaced);
  // list[4] is Mod#; its value has no date to decode.
  EXPECT_EQ(list[4].note, NOTE_UNDATED);

  // A SysCfg key labelled like the wireless board does not displace it.
  ios::syscfg::SysCfgInfo clash;
  clash.entries = {{"scheda-WiFi/BT", "C0L9500XXXX"}};  // labelled "Scheda WiFi/BT"
  std::vector<ComponentResult> kept{check_component("C0L9330WBRD", 2019, 33, "Scheda WiFi/BT")};
  append_syscfg_components(kept, clash, PHONE_DATE);
  // A size of one shows that the clashing entry is not appended at all, not merely that it leaves
  // the first serial in place.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].serial, "C0L9330WBRD");
}

// Keys pass through ioregistry_serials first, so they arrive byte-sorted: "Wifi-serial",
// "WifiSerialNumber", "mlb-serial-number". "mlb-serial-number" is labelled "Mlb", not "Mainboard",
// so it does not collide with the existing component.
TEST(append_ioregistry_components, first_key_in_byte_order_wins_a_label) {
  value registry = value::dict();
  registry.set("WifiSerialNumber", value::string("C0L9450LATE"));
  registry.set("Wifi-serial", value::string("C0L9300FRST"));  // label "Wifi" as well; '-' sorts before 'S' 
  registry.set("mlb-serial-number", value::string("C0L9300MAIN"));
  std::vector<ComponentResult> list{check_component("C0L9310MLB0", 2019, 33, "Mainboard")};
  append_ioregistry_components(list, ioregistry_serials(registry.ref()), PHONE_DATE);
  // The three components are the existing Mainboard, the first "Wifi" key and "Mlb"; the second
  // "Wifi" key is dropped.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].label, "Wifi");
  EXPECT_EQ(list[1].serial, "C0L9300FRST");
  EXPECT_EQ(list[2].label, "Mlb");
}

// A serial is plain only when it has at least as many bytes as the second argument, here 6, and
// every byte is printable, non-blank ASCII. Punctuation such as "!~" qualifies.
TEST(is_plain_serial, table) {
  const std::pair<const char*, bool> cases[] = {
      {"ABCDEF", true},  {"ABCDE", false}, {"ABC DEF", false}, {"ABC\tDEF", false},
      {"ABCDE\x7f", false}, {"AB\xc3\xa9" "CD", false}, {"!~!~!~", true}, {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_plain_serial(text, 6), ok) << text;
}

// An empty component list gives the skip frame. Its fixed reason names both sources even though
// nothing here tried them.
TEST(component_check_verdict, skip_pass_and_fail) {
  const auto skip = component_check_verdict("U1", PHONE_SERIAL, PHONE_DATE, {});
  EXPECT_EQ(core::to_json_text(test_result_frame("U1", skip)),
            R"({"expected_value":null,"measured_value":"Nessun dato componenti disponibile",)"
            R"("raw":{"reason":"SysCfgDict non accessibile e idevicediagnostics non disponibile","udid":"U1"},)"
            R"("status":"skip","test_code":"component_check","type":"test_result","udid":"U1"})");

  // Undecodable serials are counted and never make the test fail.
  const auto pass = component_check_verdict(
      "U1", PHONE_SERIAL, PHONE_DATE,
      {check_component("n/a", 2019, 33, "Mainboard"), check_component("x", 2019, 33, "Batteria")});
  // Undecodable serials are not marked replaced, so two of them still give a pass with both
  // counted.
  EXPECT_EQ(pass.status, TestStatus::pass);
  EXPECT_EQ(pass.measured_value, "2 componenti verificati — tutti originali");
  EXPECT_EQ(pass.expected_value, "Tutti i componenti originali");
  // raw carries the udid, the phone serial and date, and each component converted through its own
  // JSON form.
  EXPECT_EQ(pass.raw, (json{{"udid", "U1"},
                            {"phone_serial", PHONE_SERIAL},
                            {"phone_prod_year", 2019},
                            {"phone_prod_week", 33},
                            {"components", json::array({check_component("n/a", 2019, 33, "Mainboard"),
                                                        check_component("x", 2019, 33, "Batteria")})}}));

  // Only replaced components are named, in list order. The mainboard is week 45 of 2019, past week
  // 33 plus eight weeks. The WiFi entry, week 30 of 2019, is earlier than the phone date and is
  // not named.
  const auto failed = component_check_verdict("U1", PHONE_SERIAL, PHONE_DATE,
                                              {check_component("C0L9450AAAA", 2019, 33, "Mainboard"),
                                               check_component("C0L9300BBBB", 2019, 33, "WiFi"),
                                               check_component("C0L0100CCCC", 2019, 33, "Batteria")});
  EXPECT_EQ(failed.status, TestStatus::fail);
  EXPECT_EQ(failed.measured_value, "Componenti sostituiti: Mainboard, Batteria");
  EXPECT_EQ(failed.expected_value, "Tutti i componenti originali");
  EXPECT_EQ(failed.raw.at("components").size(), 3u);
}

// The error frame has neither measured nor expected values, and raw holds only the udid and the
// message.
TEST(component_check_error, shape) {
  const auto r = component_check_error("U9", "boom");
  EXPECT_EQ(r.test_code, "component_check");
  EXPECT_EQ(r.status, TestStatus::error);
  EXPECT_FALSE(r.measured_value || r.expected_value);
  EXPECT_EQ(r.raw, (json{{"udid", "U9"}, {"error", "boom"}}));
}

// --- through the fake tool runner ----------------------------------------------------------

void on_info_key(fake_tool_runner& tools, const char* key, answer a) {
  // Registers a single answer for `ideviceinfo -u U1 -k <key>`.
  tools.on("ideviceinfo", {"-u", "U1", "-k", key}, {std::move(a)});
}

// Answers registered for one command line are handed out in turn, one per call; the battery test
// relies on this order.
void on_diagnostics_entry(fake_tool_runner& tools, const char* entry, std::vector<answer> answers) {
  tools.on("idevicediagnostics", {"-u", "U1", "ioregentry", entry}, std::move(answers));
}

// Output is trimmed of surrounding blanks, tabs, CR and LF. Blank output, a nonzero exit, a kill
// by signal and a missing tool each give nullopt.
TEST(ideviceinfo_key, value_trimmed_and_none_cases) {
  fake_tool_runner tools;
  on_info_key(tools, "A", answer::out("  Anna's phone \r\n"));
  on_info_key(tools, "Blank", answer::out(" \n\t"));
  on_info_key(tools, "Failed", answer::out("value\n", 255));
  on_info_key(tools, "Killed", answer::out("value\n").killed_by(SIGTERM));
  auto read = [](const char* key, ios::tool_runner& t) { return test_support::run_async(ideviceinfo_key("U1", key, t)); };
  EXPECT_EQ(read("A", tools), "Anna's phone");
  EXPECT_EQ(read("Blank", tools), std::nullopt);
  EXPECT_EQ(read("Failed", tools), std::nullopt);
  EXPECT_EQ(read("Killed", tools), std::nullopt);
  // The runner records each argument list, so the exact command line can be checked.
  EXPECT_THAT(tools.calls_of("ideviceinfo").at(0), ElementsAre("-u", "U1", "-k", "A"));

  fake_tool_runner missing;
  on_info_key(missing, "A", answer::missing());
  EXPECT_EQ(read("A", missing), std::nullopt);
}

// {"IORegistry": {key: serial}} as a binary property list with both texts in UTF-16, which is
// how a writer stores text that is not ASCII (and where U+0000 is one more character).
std::string battery_reply_bin(std::u16string_view serial, std::u16string_view key) {
  // Builds a UTF-16 string object: a marker byte whose low bits hold the number of code units,
  // then each unit high byte first. The count must fit those bits, so only short texts work.
  auto utf16 = [](std::u16string_view s) {
    std::string o(1, static_cast<char>(0x60 | s.size()));
    for (char16_t c : s) {
      o.push_back(static_cast<char>(c >> 8));
      o.push_back(static_cast<char>(c & 0xff));
    }
    return o;
  };
  // Five objects: the root dictionary, the "IORegistry" key, the inner dictionary, the key and the
  // serial. The dictionaries refer to the other objects by their index in this array.
  const std::string objects[] = {"\xd1\x01\x02", "\x5aIORegistry", "\xd1\x03\x04", utf16(key), utf16(serial)};
  std::string doc = "bplist00";
  std::string table;
  for (const auto& o : objects) {
    // Offsets are stored in one byte each, so the whole document must stay under 256 bytes.
    table.push_back(static_cast<char>(doc.size()));
    doc += o;
  }
  const auto table_at = doc.size();
  doc += table;
  // The trailer holds six unused bytes and the one-byte offset and reference sizes, then three
  // big-endian 64-bit values: the object count, the top object index 0 and the offset table
  // position.
  doc.append(6, '\0');
  doc += std::string("\x01\x01", 2);  // offset and reference sizes
  for (std::uint64_t v : {std::uint64_t{std::size(objects)}, std::uint64_t{0}, std::uint64_t{table_at}}) {
    for (int i = 7; i >= 0; --i) doc.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return doc;
}

// Each call to battery_serial_from_ioreg takes the next answer, so expected[i] pairs with answer
// i.
TEST(battery_serial_from_ioreg, answers_in_turn) {
  value numeric = value::dict();
  numeric.set("Serial", value::integer(42));
  auto numeric_bin = ioreg_reply(std::move(numeric)).to_binary();
  value not_dict = value::dict();
  not_dict.set("IORegistry", value::string("F8Y9301ABCD1234"));
  auto not_dict_xml = not_dict.to_xml();
  value good = value::dict();
  good.set("Serial", value::string(" F8Y9 301 "));
  auto good_bin = ioreg_reply(std::move(good)).to_binary();
  // Each encoding must succeed before it can be handed out as tool output.
  ASSERT_TRUE(numeric_bin && not_dict_xml && good_bin);

  std::vector<answer> answers = {
      answer::out(BATTERY_XML),
      answer::out(BATTERY_XML, 1),
      answer::out(""),
      answer::out("ERROR: Could not connect to lockdownd\n"),
      answer::out(*numeric_bin),
      answer::out(*not_dict_xml),
      answer::out(*good_bin),
  };
  using namespace std::string_view_literals;
  // A NUL in the Serial is data, returned unchanged (libplist 2.2 asserted on reading it); in a
  // key it refuses the whole reply.
  const std::string nul(1, '\0');
  const std::string nul_xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>IORegistry</key><dict>"
                              "<key>Serial</key><string>F8Y9301" + nul + "</string></dict></dict></plist>";
  const std::string nul_key_xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>IORegistry</key><dict>"
                                  "<key>Se" + nul + "rial</key><string>F8Y9301</string></dict></dict></plist>";
  answers.push_back(answer::out(nul_xml));
  answers.push_back(answer::out(battery_reply_bin(u"F8\u00e9\u0000Y9"sv, u"Serial")));
  answers.push_back(answer::out(nul_key_xml));
  answers.push_back(answer::out(battery_reply_bin(u"F8Y9", u"Ser\u0000ial"sv)));
  fake_tool_runner tools;
  on_diagnostics_entry(tools, "AppleSmartBattery", answers);
  // Answer 0 is read fully. Answers 1 to 5 fail: exit code 1, empty output, an error line, an
  // integer Serial and a string IORegistry. Answer 6 is returned untrimmed. The last four show
  // that a NUL is kept in values, with é converted to UTF-8, and that a NUL in a key refuses the
  // reply.
  const std::optional<std::string> expected[] = {
      "F8Y9301ABCD1234", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, " F8Y9 301 ",
      "F8Y9301" + nul, "F8\xc3\xa9" + nul + "Y9", std::nullopt, std::nullopt,
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(test_support::run_async(battery_serial_from_ioreg("U1", tools)), expected[i]) << "answer " << i;
  }
}

// No phone behind usbmuxd, so the SysCfg query fails and the tools take over.
class component_check_fallback : public ::testing::Test {
 protected:
  test_support::temp_dir home_{"zavrik-cc-home"};
  scoped_env home_env_{"HOME", home_.path().string()};
  // Members initialise in declaration order, so the home directory exists before both variables
  // use its path. The socket file is never created, so every SysCfg connection attempt fails.
  scoped_env usbmuxd_env_{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (home_ / "no-usbmuxd.sock").string()};
};

// The first three answers give no usable serial: an error exit, a blank line and nine bytes. The
// fourth has twelve bytes but a character that does not decode to a date.
TEST_F(component_check_fallback, phone_serial_problems_end_in_errors) {
  struct row {
    answer serial_response;
    const char* error;
  };
  const row rows[] = {
      {answer::err("ERROR: No device found!\n", 255), "Seriale device non disponibile — device non paired"},
      {answer::out("\n"), "Seriale device non disponibile — device non paired"},
      {answer::out("F2LZ7ABCH\n"), "Seriale device non disponibile — device non paired"},  // 9 bytes, would decode
      {answer::out("F2LO7ABCHG7F\n"), "Impossibile decodificare la data di produzione dal seriale"},
  };
  for (const auto& r : rows) {
    fake_tool_runner tools;
    on_info_key(tools, "SerialNumber", r.serial_response);
    const auto result = test_support::run_async(run_component_check("U1", tools));
    // The streamed stdout shows which row failed.
    EXPECT_EQ(result.raw, (json{{"udid", "U1"}, {"error", r.error}})) << r.serial_response.output.stdout_bytes;
    EXPECT_EQ(result.status, TestStatus::error);
    EXPECT_EQ(result.test_code, "component_check");
    EXPECT_FALSE(result.measured_value || result.expected_value);
    EXPECT_EQ(tools.calls().size(), 1u);  // nothing else is asked
  }
}

// The wireless board and MLB serials come from ideviceinfo, the battery from AppleSmartBattery,
// and the rest from the product entry in binary form. The mainboard, week 46 of 2019, and the WiFi
// module, week 45, are the two past the phone's week 33 plus eight.
TEST_F(component_check_fallback, gathers_from_every_tool_in_order) {
  auto product = value::parse(PRODUCT_XML);
  ASSERT_TRUE(product);
  auto product_bin = product->to_binary();
  ASSERT_TRUE(product_bin);
  fake_tool_runner tools;
  // The trailing newline must be trimmed before the serial is decoded.
  on_info_key(tools, "SerialNumber", answer::out(std::string(PHONE_SERIAL) + "\n"));
  on_info_key(tools, "WirelessBoardSerialNumber", answer::out("C0L9320WBRD\n"));
  on_info_key(tools, "MLBSerialNumber", answer::out("C0L9460MLB0\n"));
  on_diagnostics_entry(tools, "AppleSmartBattery", {answer::out(BATTERY_XML)});
  on_diagnostics_entry(tools, "product", {answer::out(*product_bin)});
  test_support::log_capture capture;
  const auto result = test_support::run_async(run_component_check("U1", tools));

  EXPECT_EQ(result.status, TestStatus::fail);
  // The battery's "Batteria" and the mainboard's "Mainboard" labels are taken first, so the
  // registry's "Battery" and "Mlb" entries still come in under their own labels.
  EXPECT_EQ(result.measured_value, "Componenti sostituiti: Mainboard, WiFi Module Serial");
  const auto& components = result.raw.at("components");
  std::vector<std::string> labels;
  for (const auto& c : components) labels.push_back(c.at("label"));
  EXPECT_THAT(labels, ElementsAre("Scheda WiFi/BT", "Mainboard", "Batteria", "Battery", "WiFi Module Serial", "Mlb"));
  EXPECT_EQ(components.at(2), json(check_component("F8Y9301ABCD1234", 2019, 33, "Batteria")));
  EXPECT_EQ(result.raw.at("phone_serial"), PHONE_SERIAL);
  EXPECT_EQ(result.raw.at("phone_prod_year"), 2019);
  EXPECT_EQ(result.raw.at("phone_prod_week"), 33);
  EXPECT_EQ(result.raw.at("udid"), "U1");

  std::vector<std::string> calls;
  for (const auto& c : tools.calls()) {
    // Each call is formatted as the tool name plus its arguments as a JSON array, so the whole
    // order can be compared as text.
    calls.push_back(c.front() + " " + json(std::vector<std::string>(c.begin() + 1, c.end())).dump());
  }
  EXPECT_THAT(calls, ElementsAre(R"(ideviceinfo ["-u","U1","-k","SerialNumber"])",
                                 R"(ideviceinfo ["-u","U1","-k","WirelessBoardSerialNumber"])",
                                 R"(ideviceinfo ["-u","U1","-k","MLBSerialNumber"])",
                                 R"(idevicediagnostics ["-u","U1","ioregentry","AppleSmartBattery"])",
                                 R"(idevicediagnostics ["-u","U1","ioregentry","product"])"));

  // Exactly one warning is logged, for the switch to the tools. The text in parentheses is the
  // connection error and is not matched.
  const auto warns = capture.messages(spdlog::level::warn, "zavrik_agent::tests::component_check");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], ::testing::StartsWith("SysCfgDict non disponibile ("));
  EXPECT_THAT(warns[0], ::testing::EndsWith("): fallback a tool CLI"));
  EXPECT_TRUE(capture.contains(spdlog::level::debug,
                               "Component check: phone prod date = (2019, 33) (serial=F2LZ7ABCHG7F)"));
}

// The `{"**"}` registration answers idevicediagnostics as a missing tool. Only MLBSerialNumber
// survives, week 30 of 2019, so the check passes with one component.
TEST_F(component_check_fallback, without_idevicediagnostics_the_lockdown_values_still_count) {
  fake_tool_runner tools;
  on_info_key(tools, "SerialNumber", answer::out(std::string(PHONE_SERIAL) + "\n"));
  on_info_key(tools, "WirelessBoardSerialNumber", answer::out("C0L9 320\n"));  // blank inside: unused
  on_info_key(tools, "MLBSerialNumber", answer::out("C0L9300MLB0\n"));
  tools.on("idevicediagnostics", {"**"}, {answer::missing()});
  const auto result = test_support::run_async(run_component_check("U1", tools));
  EXPECT_EQ(result.status, TestStatus::pass);
  EXPECT_EQ(result.measured_value, "1 componenti verificati — tutti originali");
  ASSERT_EQ(result.raw.at("components").size(), 1u);
  EXPECT_EQ(result.raw.at("components").at(0).at("label"), "Mainboard");
}

// Every source is empty or unusable: a five-byte wireless serial, a failing catch-all for the
// other ideviceinfo keys, an empty battery reply and an IORegistry that is a string. This gives
// the same skip frame as an empty component list.
TEST_F(component_check_fallback, nothing_found_is_the_skip_with_a_measured_value) {
  fake_tool_runner tools;
  on_info_key(tools, "SerialNumber", answer::out(std::string(PHONE_SERIAL) + "\n"));
  on_info_key(tools, "WirelessBoardSerialNumber", answer::out("SHORT\n"));  // 5 bytes
  tools.on("ideviceinfo", {"**"}, {answer::out("", 255)});
  on_diagnostics_entry(tools, "AppleSmartBattery", {answer::out("")});
  on_diagnostics_entry(tools, "product",
                       {answer::out("<plist><dict><key>IORegistry</key><string>x</string></dict></plist>")});
  const auto result = test_support::run_async(run_component_check("U1", tools));
  EXPECT_EQ(result.status, TestStatus::skip);
  EXPECT_EQ(result.measured_value, "Nessun dato componenti disponibile");
  EXPECT_EQ(result.expected_value, std::nullopt);
  EXPECT_EQ(result.raw, (json{{"udid", "U1"},
                              {"reason", "SysCfgDict non accessibile e idevicediagnostics non disponibile"}}));
}

// A product reply with exit code 1, plain text or a broken binary body adds nothing. The battery
// component still counts, and the check passes with it alone.
TEST_F(component_check_fallback, failing_product_entry_contributes_nothing) {
  const answer bad_products[] = {
      answer::out(PRODUCT_XML, 1),
      answer::out("not a property list"),
      answer::out("bplist00garbage"),
  };
  for (const auto& bad : bad_products) {
    fake_tool_runner tools;
    on_info_key(tools, "SerialNumber", answer::out(std::string(PHONE_SERIAL) + "\n"));
    tools.on("ideviceinfo", {"**"}, {answer::out("", 255)});
    on_diagnostics_entry(tools, "AppleSmartBattery", {answer::out(BATTERY_XML)});
    on_diagnostics_entry(tools, "product", {bad});
    const auto result = test_support::run_async(run_component_check("U1", tools));
    const auto& shown = bad.output.stdout_bytes;
    EXPECT_EQ(result.status, TestStatus::pass) << shown;
    ASSERT_EQ(result.raw.at("components").size(), 1u) << shown;
    EXPECT_EQ(result.raw.at("components").at(0).at("label"), "Batteria");
  }
}

// The simulated usbmuxd and phone (test/fixtures/phone_sim), on a Unix socket, with its
// pairing records under `home`. Stopped with SIGTERM; it also ends when our stdin pipe closes.
class phone_sim_process {
 public:
  // Writes the scenario to work/phone_sim.json and puts the socket in work. It then spawns python3
  // with pipes on stdin and stdout and waits up to 60 seconds for a "READY" line, throwing if the
  // start or the wait fails.
  phone_sim_process(const json& scenario, const std::filesystem::path& home, const std::filesystem::path& work) {
    const auto scenario_path = work / "phone_sim.json";
    std::ofstream(scenario_path) << scenario.dump();
    socket_ = (work / "usbmuxd.sock").string();
    const std::string script = std::string(ZAVRIK_FIXTURES_DIR) + "/phone_sim/phone_sim.py";
    std::vector<std::string> args{"/usr/bin/python3", script, "--scenario", scenario_path.string(), "--unix",
                                  socket_, "--home", home.string(), "--exit-on-stdin-eof"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], in[2];
    // O_CLOEXEC keeps these descriptors out of the child except through the two dup2 actions.
    // Without it, the child would also hold the write end of its own stdin.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) throw std::runtime_error("posix_spawn_file_actions_init");
    // A failed set-up step fails the start, as posix_spawn's own failure does.
    int rc = posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Spawning runs only if both dup2 actions were recorded; rc carries the first nonzero result.
    if (rc == 0) rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The write end of stdin stays open. The simulator was started with --exit-on-stdin-eof, so
    // closing it also ends the simulator.
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start phone_sim");
    // The first line is "READY <address>"; making pairing keys can take a few seconds.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads one byte at a time until a newline. Each poll waits at most 200 ms, so the deadline is
    // checked regularly, and a poll error, end of file or failed read ends the wait early.
    while (line.empty() || line.back() != '\n') {
      pollfd p{out[0], POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 200) < 0) break;
      char c;
      if (p.revents && ::read(out[0], &c, 1) != 1) break;
      if (p.revents) line.push_back(c);
    }
    ::close(out[0]);
    // Whatever partial line was read goes into the exception text.
    if (!line.starts_with("READY ")) throw std::runtime_error("phone_sim did not get ready: " + line);
  }
  // Sends SIGTERM, then reaps the child with waitpid before closing the stdin pipe.
  ~phone_sim_process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }
  // Returned in the same "UNIX:<path>" form the fixture puts in USBMUXD_SOCKET_ADDRESS.
  std::string usbmuxd_address() const { return "UNIX:" + socket_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string socket_;
};

// Over usbmuxd, the simulator answers with its default SysCfg. The scenario overrides FCMS with
// NUL-padded text, adds MtSN and sets WMac and BMac to null, so no WiFi or Bluetooth components
// appear. The phone serial "F2LZ1..." dates to 2019 week 27, which is 1 + 26.
TEST(component_check_syscfg, components_come_from_the_phones_syscfg) {
  constexpr const char* udid = "00008030-001A2D3C0E12802E";
  test_support::temp_dir work("zavrik-cc-sim");
  const auto home = work / "home";
  std::filesystem::create_directories(home);
  // The simulator's default SysCfg, with the front camera made in 2019 week 45 and a display
  // serial under MtSN as well as LCM# (LCM# sorts first and gives the Display component).
  const json scenario = {{"phones",
                          {{{"udid", udid},
                            {"syscfg",
                             {{"FCMS", {{"$text_data", std::string("DNM94502FGHIJ\0", 14)}}},
                              {"MtSN", {{"$text_data", "C1190101MTSN"}}},
                              {"WMac", nullptr},
                              {"BMac", nullptr}}}}}}};
  phone_sim_process sim(scenario, home, work.path());
  scoped_env home_env("HOME", home.string());
  scoped_env usbmuxd_env("USBMUXD_SOCKET_ADDRESS", sim.usbmuxd_address());
  fake_tool_runner tools;
  tools.on("ideviceinfo", {"-u", udid, "-k", "SerialNumber"}, {answer::out("F2LZ1ABCN72J\n")});
  tools.on("ideviceinfo", {"-u", udid, "-k", "WirelessBoardSerialNumber"}, {answer::out("C0L9250WBRD\n")});
  test_support::log_capture capture;
  const auto result = test_support::run_async(run_component_check(udid, tools));

  // FCMS is week 45 of 2019, past week 27 plus eight weeks, so only the front camera is replaced.
  EXPECT_EQ(result.status, TestStatus::fail);
  EXPECT_EQ(result.measured_value, "Componenti sostituiti: Camera Frontale");
  std::vector<std::string> labels, serials;
  for (const auto& c : result.raw.at("components")) {
    labels.push_back(c.at("label"));
    serials.push_back(c.at("serial"));
  }
  // The ideviceinfo wireless board comes first, then the SysCfg keys in byte order: BCMS before
  // Batt because 'C' sorts before 'a'. MtSN is skipped since LCM# already gave Display, and Regn
  // and SrNm take derived labels.
  EXPECT_THAT(labels, ElementsAre("Scheda WiFi/BT", "Camera Posteriore", "Batteria", "Camera Frontale", "Display",
                                  "Mainboard", "Touch/Face ID", "Regn", "Sr Nm"));
  // The trailing NUL in the FCMS text data is trimmed away.
  EXPECT_EQ(serials.at(3), "DNM94502FGHIJ");
  EXPECT_EQ(serials.at(4), "C1192503KLMNOPQR");
  EXPECT_EQ(result.raw.at("phone_prod_year"), 2019);
  EXPECT_EQ(result.raw.at("phone_prod_week"), 27);
  // Nine keys: BCMS, Batt, FCMS, LCM#, MLB#, MtSN, NSrN, Regn and SrNm.
  EXPECT_TRUE(capture.contains(spdlog::level::debug, "SysCfgDict ok: 9 keys"))
      << ::testing::PrintToString(capture.messages(spdlog::level::debug, "zavrik_agent::tests::component_check"));
  EXPECT_TRUE(capture.messages(spdlog::level::warn, "zavrik_agent::tests::component_check").empty());
  // The tools' fallback is not used when SysCfg answers.
  EXPECT_TRUE(tools.calls_of("idevicediagnostics").empty());
  // Only SerialNumber and WirelessBoardSerialNumber are asked, since SysCfg supplied the
  // mainboard.
  EXPECT_EQ(tools.calls_of("ideviceinfo").size(), 2u);
}

// A usbmuxd that takes ListDevices and never answers: the SysCfg query gives up at its bound
// and the tools take over, as after any other failed query.
TEST(component_check_syscfg, a_silent_usbmuxd_costs_a_bound_then_the_tools_take_over) {
  using namespace std::chrono_literals;
  constexpr const char* udid = "00008030-001A2D3C0E12802E";
  test_support::temp_dir work("zavrik-cc-silent");
  const auto home = work / "home";
  std::filesystem::create_directories(home);
  const json scenario = {{"phones", {{{"udid", udid}}}}, {"usbmuxd_faults", {{"ListDevices", "no_reply"}}}};
  phone_sim_process sim(scenario, home, work.path());
  scoped_env home_env("HOME", home.string());
  scoped_env usbmuxd_env("USBMUXD_SOCKET_ADDRESS", sim.usbmuxd_address());
  fake_tool_runner tools;
  tools.on("ideviceinfo", {"-u", udid, "-k", "SerialNumber"}, {answer::out("F2LZ1ABCN72J\n")});
  tools.on("ideviceinfo", {"-u", udid, "-k", "MLBSerialNumber"}, {answer::out("C0L9460MLB0\n")});
  test_support::log_capture capture;
  // Each read step is bounded at 200 ms and the whole query at 5 s. The outer 10-second bound
  // makes the result empty if the query hangs.
  const auto result = test_support::run_async(core::test_wait::within(
      10s, run_component_check(udid, tools, ios::syscfg::syscfg_bounds{.step = 200ms, .whole = 5s})));

  ASSERT_TRUE(result) << "the query waited on usbmuxd past its bound";
  EXPECT_THAT(capture.messages(spdlog::level::warn, "zavrik_agent::tests::component_check"),
              ElementsAre("SysCfgDict non disponibile (usbmuxd read hdr: timed out after 200 ms): fallback a tool CLI"));
  std::vector<std::string> labels;
  for (const auto& c : result->raw.at("components")) labels.push_back(c.at("label"));
  // Only MLBSerialNumber has a scripted answer, so the tools' fallback yields the mainboard alone.
  EXPECT_THAT(labels, ElementsAre("Mainboard"));
}

// libplist 2.2 asserts when it reads a string or key holding a NUL, so one such SysCfg reply
// ended the agent. A NUL in a value is data, which the serial's cleaning drops; a NUL in a key
// refuses the reply, and the tools take over.
TEST(component_check_syscfg, a_nul_in_the_reply_is_data_in_a_value_and_refuses_a_key) {
  constexpr const char* udid = "00008030-001A2D3C0E12802E";
  const std::string nul(1, '\0');
  // A raw XML reply in which the FCMS string ends in a NUL character.
  const std::string xml_reply =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>Status</key><string>Success</string><key>Diagnostics</key><dict><key>SysCfgDict</key><dict>"
      "<key>FCMS</key><string>DNM94502FGHIJ" + nul + "</string>"
      "</dict></dict></dict></plist>\n";
  struct row {
    const char* name;
    json phone;               // merged into the simulated phone
    bool refused;             // the reply is refused and the tools take over
  } rows[] = {
      {"XML string", {{"diagnostics_replies", {{"SysCfgDict", {{"$raw", xml_reply}}}}}}, false},
      // Not ASCII, so written as UTF-16, where U+0000 becomes a NUL byte.
      {"binary UTF-16 string",
       {{"reply_format", "binary"}, {"syscfg", {{"FCMS", "DNM9" + nul + "4502FGHIJ\u00e9"}}}}, false},
      {"binary UTF-16 key", {{"reply_format", "binary"}, {"syscfg", {{"FC" + nul + "\u00e9", "DNM94502FGHIJ"}}}}, true},
  };
  // One home for every row, so the simulator makes its pairing keys once.
  test_support::temp_dir shared("zavrik-cc-nul-home");
  // Shared across rows so the simulator creates pairing keys once; each row still gets its own
  // work directory and socket.
  const auto home = shared / "home";
  std::filesystem::create_directories(home);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test_support::temp_dir work("zavrik-cc-nul");
    json phone = {{"udid", udid}};
    // The row's fields are merged over the udid to form the one simulated phone.
    phone.update(r.phone);
    phone_sim_process sim(json{{"phones", json::array({phone})}}, home, work.path());
    scoped_env home_env("HOME", home.string());
    scoped_env usbmuxd_env("USBMUXD_SOCKET_ADDRESS", sim.usbmuxd_address());
    fake_tool_runner tools;
    tools.on("ideviceinfo", {"-u", udid, "-k", "SerialNumber"}, {answer::out("F2LZ1ABCN72J\n")});
    test_support::log_capture capture;
    const auto result = test_support::run_async(run_component_check(udid, tools));

    const auto warns = capture.messages(spdlog::level::warn, "zavrik_agent::tests::component_check");
    if (r.refused) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_THAT(warns[0], ::testing::StartsWith("SysCfgDict non disponibile ("));
      EXPECT_THAT(warns[0], ::testing::HasSubstr("property list key holds a NUL character"));
      EXPECT_FALSE(tools.calls_of("idevicediagnostics").empty()) << "the tools take over";
      // A refused row only checks the warning and the switch to idevicediagnostics, not the
      // components.
      continue;
    }
    EXPECT_TRUE(warns.empty()) << ::testing::PrintToString(warns);
    std::optional<std::string> front;
    for (const auto& c : result.raw.at("components")) {
      if (c.at("label") == "Camera Frontale") front = c.at("serial").get<std::string>();
    }
    // In both accepted rows, the front camera serial comes out with the NUL gone.
    EXPECT_EQ(front, "DNM94502FGHIJ");
  }
}

}  // namespace
}  // namespace zavrik_agent::tests::component_check
