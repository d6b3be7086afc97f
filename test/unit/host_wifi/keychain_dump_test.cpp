// Accounts read out of `security dump-keychain` text, against dumps in the tool's own form.
#include "host_wifi/keychain_dump.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zavrik_agent::host_wifi {
namespace {

// One item as `security dump-keychain` prints it.
std::string item(std::string keychain, std::string acct_line, std::string desc_line, std::string svce_line) {
  // Pads the three varied lines with the other attributes a real dump shows, so parsers have to
  // pick out the acct, desc and svce lines by content rather than by position.
  return "keychain: \"" + keychain + "\"\n" +
         "version: 512\n"
         "class: \"genp\"\n"
         "attributes:\n"
         "    0x00000007 <blob>=\"item label\"\n"
         "    0x00000008 <blob>=<NULL>\n"
         "    " + acct_line + "\n"
         "    \"cdat\"<timedate>=0x32303234303131353039333030305A00  \"20240115093000Z\\000\"\n"
         "    \"crtr\"<uint32>=<NULL>\n"
         "    \"cusi\"<sint32>=<NULL>\n"
         "    " + desc_line + "\n"
         "    \"gena\"<blob>=<NULL>\n"
         "    \"icmt\"<blob>=<NULL>\n"
         "    \"invi\"<sint32>=<NULL>\n"
         "    \"mdat\"<timedate>=0x32303234303131353039333030305A00  \"20240115093000Z\\000\"\n"
         "    \"nega\"<sint32>=<NULL>\n"
         "    \"prot\"<blob>=<NULL>\n"
         "    \"scrp\"<sint32>=<NULL>\n"
         "    " + svce_line + "\n"
         "    \"type\"<uint32>=<NULL>\n";
}

const std::string sys = "/Library/Keychains/System.keychain";
const std::string airport_desc = R"("desc"<blob>="AirPort network password")";
const std::string no_desc = R"("desc"<blob>=<NULL>)";

// A saved-network item: System keychain, the AirPort description and the AirPort service.
std::string airport(std::string name) {
  return item(sys, "\"acct\"<blob>=\"" + name + "\"", airport_desc, R"("svce"<blob>="AirPort")");
}
// An item of the agent's service in a login keychain, with a null description.
std::string agent_item(std::string name) {
  return item("/Users/anna/Library/Keychains/login.keychain-db", "\"acct\"<blob>=\"" + name + "\"", no_desc,
              R"("svce"<blob>="QXDiagnosticAgentWifi")");
}

// Drains one dump_blocks through airport_network_account until it returns none; the shared blocks
// object carries the position from call to call, so the names come out in dump order.
std::vector<std::string> all_airport(const std::string& dump) {
  dump_blocks blocks(dump);
  std::vector<std::string> names;
  while (auto name = airport_network_account(blocks)) names.push_back(*name);
  return names;
}

// The same loop with the agent's service line as the needle; the test below expects an item whose
// service only begins with the same text not to be found.
std::vector<std::string> all_agent(const std::string& dump) {
  dump_blocks blocks(dump);
  std::vector<std::string> names;
  while (auto name = keychain_account_for(blocks, R"("svce"<blob>="QXDiagnosticAgentWifi")")) names.push_back(*name);
  return names;
}

TEST(parse_acct_line, takes_the_first_quoted_account_of_a_block) {
  struct row {
    const char* name;
    std::string block;
    std::optional<std::string> account;
  };
  // Only a quoted account counts: hex alone, a null value or a quote never closed give none, while
  // an empty quoted account is the empty name; with two acct lines the first wins, and UTF-8 comes
  // back unchanged.
  const std::vector<row> rows = {
      {"plain", airport("Casa Rossi"), "Casa Rossi"},
      {"empty account is a name", airport(""), ""},
      {"account in hex only (non-ASCII name)",
       item(sys, R"("acct"<blob>=0x436166C3A9  "Caf\303\251")", airport_desc, R"("svce"<blob>="AirPort")"),
       std::nullopt},
      {"no account attribute", item(sys, R"("acct"<blob>=<NULL>)", airport_desc, ""), std::nullopt},
      {"no closing quote", "keychain: \"x\"\n    \"acct\"<blob>=\"cut off", std::nullopt},
      {"the first of two", "\"acct\"<blob>=\"uno\"\n\"acct\"<blob>=\"due\"", "uno"},
      {"UTF-8 kept as is", airport("Caffè ☕"), "Caffè ☕"},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_acct_line(r.block), r.account) << r.name;
}

TEST(dump_blocks, cut_at_every_keychain_marker_with_the_text_before_as_a_block) {
  // The text before the first "keychain: " marker is a block of its own and markers are dropped
  // from the blocks; once exhausted, next keeps returning none.
  dump_blocks blocks("preamble keychain: one keychain: two");
  EXPECT_EQ(blocks.next(), "preamble ");
  EXPECT_EQ(blocks.next(), "one ");
  EXPECT_EQ(blocks.next(), "two");
  EXPECT_EQ(blocks.next(), std::nullopt);
  EXPECT_EQ(blocks.next(), std::nullopt);

  // An empty dump still yields one empty block before running out.
  dump_blocks empty("");
  EXPECT_EQ(empty.next(), "");
  EXPECT_EQ(empty.next(), std::nullopt);
}

TEST(airport_network_account, yields_each_saved_network_in_dump_order) {
  struct row {
    const char* name;
    std::string dump;
    std::vector<std::string> networks;
  };
  // A certificate item, as System.keychain holds them between the passwords.
  const std::string certificate =
      "keychain: \"/Library/Keychains/System.keychain\"\nversion: 512\nclass: 0x80001000\nattributes:\n"
      "    \"alis\"<blob>=\"com.apple.systemdefault\"\n    \"cenc\"<uint32>=0x00000003\n";
  // Certificates, items of another service, an AirPort item whose account is hex only and agent
  // items are all skipped; a network saved twice is yielded twice, since this parser removes no
  // duplicates.
  const std::vector<row> rows = {
      {"empty dump", "", {}},
      {"two networks", airport("Ufficio") + airport("Casa"), {"Ufficio", "Casa"}},
      {"other items skipped", certificate + airport("Casa") +
                                  item(sys, R"("acct"<blob>="ospite")", no_desc, R"("svce"<blob>="com.apple.x")") +
                                  airport("Bar"),
       {"Casa", "Bar"}},
      {"airport item without a readable account skipped",
       item(sys, R"("acct"<blob>=0x4361C3A9  "Ca\303\251")", airport_desc, "") + airport("Casa"), {"Casa"}},
      {"the same network twice is yielded twice", airport("Casa") + airport("Casa"), {"Casa", "Casa"}},
      {"agent items are not networks", agent_item("Casa"), {}},
  };
  for (const auto& r : rows) EXPECT_EQ(all_airport(r.dump), r.networks) << r.name;
}

TEST(keychain_account_for, finds_the_agents_items_by_service) {
  std::string login = item("/Users/anna/Library/Keychains/login.keychain-db", R"("acct"<blob>="anna@example.com")",
                           no_desc, R"("svce"<blob>="com.example.mail")") +
                      agent_item("Casa") + agent_item("Ufficio") +
                      item("/Users/anna/Library/Keychains/login.keychain-db", R"("acct"<blob>="Bar")", no_desc,
                           R"("svce"<blob>="QXDiagnosticAgentWifiOld")");
  EXPECT_EQ(all_agent(login), (std::vector<std::string>{"Casa", "Ufficio"}));
}

TEST(keychain_account_for, keeps_its_place_between_calls) {
  // The agent item between the two networks is skipped, and the second call resumes after "A"
  // instead of starting over.
  std::string dump = airport("A") + agent_item("x") + airport("B");
  dump_blocks blocks(dump);
  EXPECT_EQ(airport_network_account(blocks), "A");
  EXPECT_EQ(airport_network_account(blocks), "B");
  EXPECT_EQ(airport_network_account(blocks), std::nullopt);
}

}  // namespace
}  // namespace zavrik_agent::host_wifi
