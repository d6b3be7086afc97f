#include "tests/component_check/dating.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace zavrik_agent::tests::component_check {
namespace {

TEST(serial_code_tables, shapes) {
  EXPECT_EQ(SERIAL_YEAR_CODES.size(), 24u);
  EXPECT_EQ(SERIAL_WEEK_CODES.size(), 27u);
  EXPECT_EQ(COMPONENT_YEAR_DIGITS.size(), 10u);
  std::set<char32_t> seen;
  for (const auto& row : SERIAL_YEAR_CODES) EXPECT_TRUE(seen.insert(row.character).second);
  EXPECT_FALSE(seen.count(U'O') || seen.count(U'U'));
  seen.clear();
  for (const auto& row : SERIAL_WEEK_CODES) EXPECT_TRUE(seen.insert(row.character).second);
  EXPECT_EQ(SERIAL_WEEK_CODES.back().week, 27u);
}

struct date_case {
  const char* serial;
  std::optional<production_date> expected;
};

TEST(phone_date_from_serial, table) {
  const date_case cases[] = {
      {"F2LN5XXXXXXX", production_date{2014, 31}},  // second half: 5 + 26
      {"F2LM5XXXXXXX", production_date{2014, 5}},
      {"C39YY0000000", production_date{2019, 27}},
      {"C39ZY0000000", production_date{2019, 53}},
      {"C39B10000000", production_date{2025, 27}},
      {"C39AC0", production_date{2025, 10}},  // exactly 6 characters is enough
      {"C39AC", std::nullopt},
      {"", std::nullopt},
      {"F2LO5XXXXXXX", std::nullopt},   // O is no year code
      {"F2LU5XXXXXXX", std::nullopt},
      {"F2Ln5XXXXXXX", std::nullopt},   // lower case
      {"F2LN0XXXXXXX", std::nullopt},   // 0 is no week
      {"F2LNBXXXXXXX", std::nullopt},   // B is a year code only
      {"F2LNyXXXXXXX", std::nullopt},
      // Characters, not bytes: "é" is two bytes but one character.
      {"\xc3\xa9" "2LN5X", production_date{2014, 31}},
      {"F2\xc3\xa9N5X", production_date{2014, 31}},  // the 4th byte is 0xa9, the 4th character N
      {"F2L\xc3\x91" "5XXX", std::nullopt},  // Ñ is not N
  };
  for (const auto& c : cases) EXPECT_EQ(phone_date_from_serial(c.serial), c.expected) << c.serial;
}

TEST(component_date_from_serial, table) {
  const date_case cases[] = {
      {"ABC012X", production_date{2020, 12}},
      {"ABC012XYZ", production_date{2020, 12}},
      {"ABC912X", production_date{2019, 12}},
      {"ABC101X", production_date{2011, 1}},
      {"ABC553X", production_date{2015, 53}},
      {"ABC0+5X", production_date{2020, 5}},  // "+5" reads as 5
      {"ABC012", std::nullopt},                // 6 characters, even with a digit 4th
      {"ABC000X", std::nullopt},
      {"ABC054X", std::nullopt},
      {"ABC099X", std::nullopt},
      {"ABCX12X", std::nullopt},
      {"ABC0 5X", std::nullopt},
      {"ABC05 X", std::nullopt},
      {"ABC05+X", std::nullopt},
      {"ABC0++X", std::nullopt},
      {"ABC0-5X", std::nullopt},
      {"ABC\xd9\xa3" "12X", std::nullopt},  // Arabic-Indic three is no ASCII digit
      {"\xc3\xa9\xc3\xa9\xc3\xa9" "012X", production_date{2020, 12}},  // 7 characters, 10 bytes
      {"AB" "\xc3\xa9" "012", std::nullopt},   // 7 bytes, 6 characters
  };
  for (const auto& c : cases) EXPECT_EQ(component_date_from_serial(c.serial), c.expected) << c.serial;
}

struct verdict_case {
  const char* serial;
  std::uint32_t phone_year, phone_week;
  bool replaced;
  const char* note;
};

TEST(check_component, verdict_and_note) {
  const verdict_case cases[] = {
      {"ABC928X", 2019, 20, false, "Originale"},  // exactly phone + 8 weeks
      {"ABC929X", 2019, 20, true, "Prodotto in 2019/29 — telefono prodotto in 2019/20"},
      {"ABC934X", 2019, 20, true, "Prodotto in 2019/34 — telefono prodotto in 2019/20"},
      {"ABC853X", 2019, 20, false, "Originale"},  // long before the phone
      {"ABC004X", 2019, 50, false, "Originale"},  // 2020/4 is one week short of 2019/50 + 8
      {"ABC005X", 2019, 50, false, "Originale"},  // equal to the limit
      {"ABC006X", 2019, 50, true, "Prodotto in 2020/6 — telefono prodotto in 2019/50"},
      {"ABC0+9X", 2020, 1, false, "Originale"},
      {"ABC010X", 2020, 1, true, "Prodotto in 2020/10 — telefono prodotto in 2020/1"},
  };
  for (const auto& c : cases) {
    const ComponentResult r = check_component(c.serial, c.phone_year, c.phone_week, "Mainboard");
    EXPECT_EQ(r.replaced, c.replaced) << c.serial;
    EXPECT_EQ(r.note, c.note) << c.serial;
    EXPECT_EQ(r.label, "Mainboard");
    EXPECT_EQ(r.serial, c.serial);
    EXPECT_TRUE(r.year.has_value()) << c.serial;
    EXPECT_EQ(r.year.has_value(), r.week.has_value());
  }
}

TEST(check_component, undecodable_serial_is_never_replaced) {
  // Even against a phone "made" in year 0 nothing undecodable counts as replaced.
  for (const char* serial : {"", "ABC012", "ABCX12X", "ABC054X", " padded serial "}) {
    const ComponentResult r = check_component(serial, 0, 0, "Batteria");
    EXPECT_EQ(r, (ComponentResult{.label = "Batteria", .serial = serial, .note = std::string(NOTE_UNDATED)})) << serial;
  }
  EXPECT_EQ(NOTE_UNDATED, "Seriale rilevato — confronto date non disponibile");
}

TEST(check_component, logs_a_debug_line_only_when_dated) {
  test_support::log_capture capture;
  (void)check_component("ABC934X", 2019, 20, "Camera Frontale");
  (void)check_component("ABC928X", 2019, 20, "Display");
  (void)check_component("no date", 2019, 20, "WiFi");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, spdlog::level::debug);
    EXPECT_EQ(line.target, "zavrik_agent::tests::component_check");
  }
  EXPECT_EQ(lines[0].message,
            "Component check [Camera Frontale]: serial=ABC934X comp=(2019, 34) phone=(2019, 20) replaced=true");
  EXPECT_EQ(lines[1].message,
            "Component check [Display]: serial=ABC928X comp=(2019, 28) phone=(2019, 20) replaced=false");
}

// The label comes from a key the phone sends: a line break or an escape in it stays in its line.
TEST(check_component, a_label_from_the_phone_cannot_forge_a_log_line) {
  test_support::log_capture capture;
  (void)check_component("ABC934X", 2019, 20, "Camera\n\x1b[8mforged");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "Component check [Camera\\n\\u{1b}[8mforged]: serial=ABC934X comp=(2019, 34) phone=(2019, 20) replaced=true");
}

TEST(component_result, json_form) {
  const ComponentResult dated = check_component("ABC934X", 2019, 20, "Display");
  const nlohmann::json j = dated;
  EXPECT_EQ(j.dump(), R"({"label":"Display","note":"Prodotto in 2019/34 — telefono prodotto in 2019/20",)"
                      R"("replaced":true,"serial":"ABC934X","week":34,"year":2019})");
  const nlohmann::json undated = check_component("x", 2019, 20, "WiFi");
  EXPECT_EQ(undated.dump(), R"({"label":"WiFi","note":"Seriale rilevato — confronto date non disponibile",)"
                            R"("replaced":false,"serial":"x","week":null,"year":null})");
}

struct label_case {
  const char* key;
  const char* label;
};

TEST(component_label_from_key, table) {
  const label_case cases[] = {
      {"WirelessBoardSerialNumber", "Wireless Board"},
      {"MLBSerialNumber", "M L B"},
      {"SerialNumber", ""},
      {"", ""},
      {"battery-serial", "battery"},  // no dash left
      {"wifi-serial-x", "Wifi X"},
      {"wifi-module-serial", "Wifi Module"},
      {"front-camera-serial-number", "Front Camera"},
      {"rear-camera-serial-num", "Rear Camera"},
      {"BatterySerialNumString", "Battery"},
      {"-serial", ""},
      {"--a--b--", "A B"},
      {"a-", "A"},
      {"serialNumber", "serial Number"},      // case-sensitive removal
      {"Serial-Number", "Serial Number"},
      {"SerialSerialNumberNumber", "Serial Number"},  // one pass per word
      {"BMac", "B Mac"},
      {"Panel2ID", "Panel2 I D"},
      {"lowercase", "lowercase"},
      {"x", "x"},
      {"A", "A"},
      {"Foo Bar", "Foo  Bar"},               // existing blanks stay
      {"\xc3\x9f" "trasse-ab", "SStrasse Ab"},  // ß upper-cases to two characters
      {"wert-\xc3\x9f" "e", "Wert SSe"},
      {"\xef\xac\x81" "le-x", "FIle X"},      // ﬁ ligature
      {"\xc5\x89" "-x", "\xca\xbc" "N X"},    // ŉ becomes ʼN
      {"\xc3\xa9t\xc3\xa9-\xc3\xa0", "\xc3\x89t\xc3\xa9 \xc3\x80"},  // rest of the piece unchanged
      {"\xc3\xa9t\xc3\xa9\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9 \xc3\x89t\xc3\xa9"},  // É starts a word
      {"Ab\xc7\x85x", "Ab\xc7\x85x"},          // titlecase ǅ is not upper case
      {"Ab\xe2\x93\x90" "\xe2\x92\xb6", "Ab\xe2\x93\x90 \xe2\x92\xb6"},  // circled Ⓐ is Other_Uppercase
  };
  for (const auto& c : cases) EXPECT_EQ(component_label_from_key(c.key), c.label) << c.key;
}

TEST(capitalize_piece, walks_the_non_empty_pieces) {
  const std::string_view text = "-ab--\xc3\x9f" "c-";
  std::size_t cursor = 0;
  std::vector<std::string> pieces;
  while (auto piece = capitalize_piece(text, cursor)) pieces.push_back(*piece);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Ab", "SSc"}));
  EXPECT_EQ(cursor, text.size());
  EXPECT_EQ(capitalize_piece(text, cursor), std::nullopt);
}

TEST(next_replaced_component, yields_replaced_records_in_order) {
  std::vector<ComponentResult> list(5);
  const char* labels[] = {"Mainboard", "WiFi", "Batteria", "Display", "Bluetooth"};
  for (std::size_t i = 0; i < list.size(); ++i) list[i].label = labels[i];
  list[0].replaced = list[2].replaced = list[4].replaced = true;
  std::vector<std::string> seen;
  for (std::size_t i = 0; auto* c = next_replaced_component(list, i);) seen.push_back(c->label);
  EXPECT_EQ(seen, (std::vector<std::string>{"Mainboard", "Batteria", "Bluetooth"}));

  std::size_t cursor = 0;
  EXPECT_EQ(next_replaced_component({}, cursor), nullptr);
  list[0].replaced = list[2].replaced = list[4].replaced = false;
  EXPECT_EQ(next_replaced_component(list, cursor), nullptr);
  EXPECT_EQ(cursor, list.size());
}

}  // namespace
}  // namespace zavrik_agent::tests::component_check
