// The host network lookup, the known-networks reply and the dashboard's choice of network,
// through a fake command runner, a fake keychain and a home folder of the test's own.
#include "host_wifi/host_wifi.hpp"
#include "ws_server/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "support/async.hpp"
#include "support/fake_keychain_store.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zavrik_agent::host_wifi {
namespace {

using test_support::answer;
using test_support::fake_keychain_store;
using test_support::fake_tool_runner;
using test_support::run_async;

// Arguments every lookup test registers for the networksetup run that asks for the current network
// on interface en0; an answer is only given to a run with exactly these arguments.
const std::vector<std::string> airport_args = {"-getairportnetwork", "en0"};

// Argument list of the `security find-generic-password` run the lookup is expected to make for one
// network name, with "-w" asking for the password alone on output; rows compare whole vectors, so
// any extra or different run fails the test.
std::vector<std::string> find_args(const std::string& ssid) {
  return {"find-generic-password", "-s", "QXDiagnosticAgentWifi", "-a", ssid, "-w"};
}

// The "known_networks" reply the dashboard gets for what the lookup found.
json known_networks_reply(host_env env) { return ws_server::known_networks_frame(run_async(known_networks(env))); }

// Each test gets its own temporary home folder, command runner and keychain; tests that need a
// fresh runner or store per row build a host_env by hand instead of calling env().
class host_wifi_test : public ::testing::Test {
 protected:
  // The runner and keychain handed over here are the fixture's members, so anything the code under
  // test records on them can be checked after the call.
  host_env env() { return host_env{tools, home.path(), keychain}; }

  // Spells out the expected cache location independently of cached_ssid_path, so the path test can
  // compare that function's result against a fixed layout under the home folder.
  std::filesystem::path cache_file() const {
    return home.path() / "Library" / "Application Support" / "QXDiagnosticAgent" / "wifi_network.txt";
  }
  // cached_ssid_path is called only for its side effect of creating the parent folders, without
  // which the ofstream could not open the file; the content goes in raw, untrimmed, so rows can
  // seed spaces, tabs and line ends.
  void write_cache(const std::string& content) {
    cached_ssid_path(home.path());
    std::ofstream(cache_file(), std::ios::binary) << content;
  }
  // Returns nullopt when the file cannot be opened, which lets tests tell a cache that was never
  // written from one written empty.
  std::optional<std::string> cache_content() const {
    std::ifstream in(cache_file(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  test_support::temp_dir home;
  fake_tool_runner tools;
  fake_keychain_store keychain;
};

// A file's content is trimmed of surrounding white space; nothing left, no file, or bytes that are
// not valid UTF-8 all read as no name, while valid multi-byte UTF-8 keeps its inner spaces and
// characters.
TEST_F(host_wifi_test, cached_ssid_is_read_trimmed_and_blank_or_missing_is_none) {
  struct row {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> expected;
  };
  const std::vector<row> rows = {
      {"missing file", std::nullopt, std::nullopt},
      {"between spaces with a line end", "  Casa Rossi \n", "Casa Rossi"},
      {"white space only", " \t\r\n ", std::nullopt},
      {"exact", "Ufficio", "Ufficio"},
      {"not UTF-8, so not text: none", "Caf\xE9", std::nullopt},
      {"UTF-8 beyond ASCII", " Caff\xC3\xA8 \xE2\x80\x94 2\n", "Caff\xC3\xA8 \xE2\x80\x94 2"},
  };
  for (const auto& r : rows) {
    // The file is removed before each row so that a row seeding nothing really starts with no
    // cache, whatever the previous row wrote.
    std::filesystem::remove(cache_file());
    if (r.content) write_cache(*r.content);
    EXPECT_EQ(read_cached_ssid(home.path()), r.expected) << r.name;
  }
}

// Asking for the path creates its folder; writing a long name and then a short one checks the file
// is replaced whole, with no leftover tail and no line end added.
TEST_F(host_wifi_test, the_cache_path_creates_its_folder_and_a_write_replaces_the_whole_content) {
  auto path = cached_ssid_path(home.path());
  EXPECT_EQ(path, cache_file());
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));

  ASSERT_TRUE(write_cached_ssid(home.path(), "Una rete dal nome lungo"));
  ASSERT_TRUE(write_cached_ssid(home.path(), "Bar"));
  EXPECT_EQ(cache_content(), "Bar") << "no line end, nothing of the longer old name left";
  // Counting the folder's entries shows the write leaves no temporary file beside the cache once
  // it is done.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1)
      << "no staging file left behind";
}

// A plain file sitting where the "Library" folder must go makes the folder impossible to create,
// so the write reports false rather than throwing, and the read yields none.
TEST_F(host_wifi_test, a_cache_under_a_file_cannot_be_written_and_reads_as_none) {
  std::ofstream(home / "Library") << "not a folder";
  EXPECT_FALSE(write_cached_ssid(home.path(), "Casa"));
  EXPECT_EQ(read_cached_ssid(home.path()), std::nullopt);
}

TEST_F(host_wifi_test, current_network_comes_from_networksetup_or_the_cache_and_needs_a_stored_password) {
  struct row {
    const char* name;
    answer airport;
    std::optional<std::string> cached;
    std::optional<answer> find;  // the find-generic-password run for the expected name
    std::string looked_up;       // the name asked of security; empty: security is not run
    std::optional<HostNetwork> expected;
  };
  // A name from networksetup wins over a different cached one; a not-associated message, an empty
  // name after the prefix, a nonzero exit or an absent tool all fall back to the trimmed cache;
  // with no name anywhere security is never run; a missing keychain item, a blank password or an
  // absent security tool give no network at all.
  const std::vector<row> rows = {
      {"joined network", answer::out("Current Wi-Fi Network: Casa Rossi\n"), "Altro", answer::out("segreto\n"),
       "Casa Rossi", HostNetwork{"Casa Rossi", "segreto"}},
      {"spaces around the name", answer::out("  Current Wi-Fi Network:   Ufficio  \n"), std::nullopt,
       answer::out(" pw \n"), "Ufficio", HostNetwork{"Ufficio", "pw"}},
      {"not associated: falls back to the cache",
       answer::out("You are not associated with an AirPort network.\n"), " Casa \n", answer::out("pw"), "Casa",
       HostNetwork{"Casa", "pw"}},
      {"empty name after the prefix: the cache", answer::out("Current Wi-Fi Network:  \n"), "Casa",
       answer::out("pw"), "Casa", HostNetwork{"Casa", "pw"}},
      {"networksetup fails: the cache", answer::out("Current Wi-Fi Network: Casa\n", 1), "Bar", answer::out("pw"),
       "Bar", HostNetwork{"Bar", "pw"}},
      {"networksetup absent (Linux): the cache", answer::missing(), "Bar", answer::out("pw"), "Bar",
       HostNetwork{"Bar", "pw"}},
      {"no name anywhere", answer::missing(), std::nullopt, std::nullopt, "", std::nullopt},
      {"cached name without an item of the agent", answer::missing(), "Casa",
       answer::err("security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.",
                   44),
       "Casa", std::nullopt},
      {"blank password", answer::out("Current Wi-Fi Network: Casa\n"), std::nullopt, answer::out(" \n"), "Casa",
       std::nullopt},
      {"security absent", answer::out("Current Wi-Fi Network: Casa\n"), std::nullopt, answer::missing(), "Casa",
       std::nullopt},
  };
  for (const auto& r : rows) {
    // A fresh runner per row keeps calls_of limited to this row's runs; security is registered
    // only when the row expects a run, under exactly the expected arguments.
    fake_tool_runner t;
    t.on("networksetup", airport_args, {r.airport});
    if (r.find) t.on("security", find_args(r.looked_up), {*r.find});
    std::filesystem::remove(cache_file());
    if (r.cached) write_cache(*r.cached);
    auto got = run_async(current_host_network(host_env{t, home.path(), keychain}));
    EXPECT_EQ(got, r.expected) << r.name;
    auto security = t.calls_of("security");
    if (r.looked_up.empty()) {
      EXPECT_TRUE(security.empty()) << r.name;
    } else {
      EXPECT_EQ(security, (std::vector<std::vector<std::string>>{find_args(r.looked_up)})) << r.name;
    }
    // Comparing with what the row itself wrote shows the lookup only reads the cache, even when
    // networksetup reports a different name.
    EXPECT_EQ(cache_content(), r.cached) << r.name << ": the lookup never writes the cache";
  }
}

// Where the keychain store reads passwords itself (macOS), the lookup asks it and runs no
// `security`, with the command's rules for what counts as a password.
TEST_F(host_wifi_test, a_store_that_reads_passwords_is_asked_instead_of_security) {
  // Rows for a store that reads passwords directly; the password is trimmed and judged blank by
  // the same rules as the command's output, and bytes that are not UTF-8 come back with the
  // replacement character.
  struct row {
    const char* name;
    std::optional<std::string> stored;  // the item's bytes for "Casa"; none: no item
    std::optional<std::string> expected;
  };
  const std::vector<row> rows = {
      {"stored password", "segreto", "segreto"},
      {"trimmed like the command's output", " pw \n", "pw"},
      {"blank", " \t\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"no item", std::nullopt, std::nullopt},
      {"invalid UTF-8 replaced", "Caf\xE9", "Caf\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) {
    fake_tool_runner t;
    t.on("networksetup", airport_args, {answer::out("Current Wi-Fi Network: Casa\n")});
    fake_keychain_store store(/*reads_passwords=*/true);
    // Besides the row's item, the store holds one with the same service but another account and
    // one with the same account but another service, so only a match on both gives the password.
    if (r.stored) store.put("QXDiagnosticAgentWifi", "Casa", *r.stored);
    store.put("QXDiagnosticAgentWifi", "Altra", "non questa");
    store.put("AltroServizio", "Casa", "nemmeno questa");
    auto got = run_async(current_host_network(host_env{t, home.path(), store}));
    std::optional<std::string> password;
    if (got) {
      EXPECT_EQ(got->ssid, "Casa") << r.name;
      password = got->password;
    }
    EXPECT_EQ(password, r.expected) << r.name;
    // Exactly one store read per lookup, whether or not an item exists.
    EXPECT_EQ(store.reads(), 1) << r.name;
    EXPECT_TRUE(t.calls_of("security").empty()) << r.name << ": no child that could raise a dialog";
  }
}

// A keychain that never answers (a dialog nobody sees) must not hold the lookup: past the limit
// the password counts as missing, on either road.
TEST_F(host_wifi_test, a_lookup_that_does_not_answer_in_time_yields_none) {
  // The name is anyone's who can name a network: a line break or an escape stays in its line.
  const std::pair<std::string, std::string> names[] = {{"Casa", "Casa"},
                                                       {"Casa\n\x1b[8mforged", "Casa\\n\\u{1b}[8mforged"}};
  // The second name carries a line break and an escape byte; the expected log line is built from
  // its escaped form, so the check proves the name is escaped in the message.
  for (const auto& [name, shown] : names) {
    SCOPED_TRACE(shown);
    // networksetup is absent in both blocks below, so the name always comes from this cache.
    write_cache(name);
    {
      fake_tool_runner t;
      t.on("networksetup", airport_args, {answer::missing()});
      fake_keychain_store store(/*reads_passwords=*/true);
      store.put("QXDiagnosticAgentWifi", name, "segreto");
      // Holding reads keeps the store from answering, so only the 50 ms limit given to host_env
      // can end the lookup.
      store.hold_reads();
      test_support::log_capture logs;
      auto got = run_async(current_host_network(host_env{t, home.path(), store, std::chrono::milliseconds(50)}));
      // Released only after the lookup has already returned, which lets the blocked read finish
      // before the store is destroyed at the end of the block.
      store.release_reads();  // the abandoned read ends on its pool thread
      EXPECT_EQ(got, std::nullopt);
      EXPECT_EQ(store.reads(), 1);
      EXPECT_TRUE(logs.contains(spdlog::level::debug,
                                "password per '" + shown + "' non letta dal portachiavi entro 50 ms: considerata assente"));
    }
    {
      fake_tool_runner t;
      t.on("networksetup", airport_args, {answer::missing()});
      // The command road: the held answer keeps the security run from finishing, and the lookup
      // must stop it after the limit and treat the password as absent.
      t.on("security", find_args(name), {answer::held()});
      test_support::log_capture logs;
      auto got = run_async(current_host_network(host_env{t, home.path(), keychain, std::chrono::milliseconds(50)}));
      // Released after the result is in, so the held run does not outlive the runner.
      t.release_held();
      EXPECT_EQ(got, std::nullopt);
      EXPECT_EQ(t.calls_of("security"), (std::vector<std::vector<std::string>>{find_args(name)}));
      EXPECT_TRUE(logs.contains(spdlog::level::debug, "security find-generic-password per '" + shown +
                                                          "' oltre 50 ms: terminato, password considerata assente"));
    }
  }
}

// Dumps in the tool's form, reduced to the attributes that matter.
std::string airport_item(const std::string& name) {
  // A saved-network item as the System keychain lists it, reduced to the acct, desc and svce
  // attributes.
  return "keychain: \"/Library/Keychains/System.keychain\"\nversion: 512\nclass: \"genp\"\nattributes:\n"
         "    \"acct\"<blob>=\"" + name + "\"\n    \"desc\"<blob>=\"AirPort network password\"\n"
         "    \"svce\"<blob>=\"AirPort\"\n";
}
// An item of the agent's own service as the login keychain lists it, with a null description.
std::string agent_item(const std::string& name) {
  return "keychain: \"/h/Library/Keychains/login.keychain-db\"\nversion: 512\nclass: \"genp\"\nattributes:\n"
         "    \"acct\"<blob>=\"" + name + "\"\n    \"desc\"<blob>=<NULL>\n"
         "    \"svce\"<blob>=\"QXDiagnosticAgentWifi\"\n";
}

TEST_F(host_wifi_test, known_networks_lists_saved_networks_sorted_once_with_password_and_choice) {
  // The System dump lists "casa" twice and the login dump adds "Solo agente", which never appears:
  // only System networks are listed, each once, sorted by byte value so uppercase "Bar",
  // "Ufficio", "Zeta" come before "casa"; has_password is true where the agent has an item of the
  // same name, and selected marks the cached name once its line end is trimmed.
  tools.on("security", {"dump-keychain", "/Library/Keychains/System.keychain"},
           {answer::out(airport_item("casa") + airport_item("Ufficio") + airport_item("casa") +
                        airport_item("Bar") + airport_item("Zeta"))});
  // The login keychain is looked up under the home folder passed in host_env.
  tools.on("security", {"dump-keychain", home.path().string() + "/Library/Keychains/login.keychain-db"},
           {answer::out(agent_item("casa") + agent_item("Solo agente") + agent_item("Bar"))});
  write_cache("Bar\n");

  auto frame = known_networks_reply(env());
  EXPECT_EQ(frame.dump(),
            R"({"ssids":[)"
            R"({"has_password":true,"selected":true,"ssid":"Bar"},)"
            R"({"has_password":false,"selected":false,"ssid":"Ufficio"},)"
            R"({"has_password":false,"selected":false,"ssid":"Zeta"},)"
            R"({"has_password":true,"selected":false,"ssid":"casa"}],"type":"known_networks"})");
  // Two security runs in all: one dump per keychain, none per network.
  EXPECT_EQ(tools.calls_of("security").size(), 2u);
}

TEST_F(host_wifi_test, known_networks_absorbs_failing_dumps_and_compares_names_exactly) {
  struct row {
    const char* name;
    answer system;
    answer login;
    std::optional<std::string> cached;
    std::string expected_ssids;
  };
  // With security absent or a failing System dump the list is empty even though the login dump has
  // items; a failing login dump only leaves every has_password false; names compare case by case,
  // so neither "casa" nor "CASA" matches "Casa".
  const std::vector<row> rows = {
      {"security absent", answer::missing(), answer::missing(), "Casa", "[]"},
      {"system dump fails", answer::out(airport_item("Casa"), 51), answer::out(agent_item("Casa")), "Casa", "[]"},
      {"login dump fails", answer::out(airport_item("Casa")), answer::err("could not be found", 50), std::nullopt,
       R"([{"has_password":false,"selected":false,"ssid":"Casa"}])"},
      {"case matters for the choice", answer::out(airport_item("Casa")), answer::out(agent_item("casa")), "CASA",
       R"([{"has_password":false,"selected":false,"ssid":"Casa"}])"},
  };
  for (const auto& r : rows) {
    fake_tool_runner t;
    t.on("security", {"dump-keychain", "/Library/Keychains/System.keychain"}, {r.system});
    t.on("security", {"dump-keychain", "*"}, {r.login});
    std::filesystem::remove(cache_file());
    if (r.cached) write_cache(*r.cached);
    auto frame = known_networks_reply(host_env{t, home.path(), keychain});
    EXPECT_EQ(frame["ssids"].dump(), r.expected_ssids) << r.name;
    EXPECT_EQ(frame["type"], "known_networks") << r.name;
  }
}

// A second store under the same name replaces the item rather than adding one, keeping the count
// at 1; the empty runner call list shows the password reaches the keychain store directly, and
// success logs nothing.
TEST_F(host_wifi_test, set_wifi_network_stores_the_password_and_the_name) {
  test_support::log_capture logs;
  auto started = run_async(set_wifi_network(json{{"type", "set_wifi_network"}, {"ssid", "Casa"}, {"password", "pw1"}}, env()));
  EXPECT_EQ(started, "Casa");
  EXPECT_EQ(keychain.password("QXDiagnosticAgentWifi", "Casa"), "pw1");
  EXPECT_EQ(cache_content(), "Casa");

  // Storing again for the same name replaces the password; an empty password is stored too.
  started = run_async(set_wifi_network(json{{"ssid", "Casa"}, {"password", ""}}, env()));
  EXPECT_EQ(started, "Casa");
  EXPECT_EQ(keychain.password("QXDiagnosticAgentWifi", "Casa"), "");
  EXPECT_EQ(keychain.item_count(), 1u);
  EXPECT_TRUE(tools.calls().empty()) << "no command line ever carries the password";
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(host_wifi_test, set_wifi_network_without_a_text_password_leaves_the_keychain_alone) {
  // An absent password, a number and an array are not text, so nothing is stored, yet the name is
  // still returned and cached each time.
  for (json password : {json(), json(1234), json::array({"pw"})}) {
    json frame{{"ssid", "Ufficio"}};
    if (!password.is_null()) frame["password"] = password;
    EXPECT_EQ(run_async(set_wifi_network(frame, env())), "Ufficio") << frame.dump();
    EXPECT_EQ(cache_content(), "Ufficio");
  }
  EXPECT_EQ(keychain.stores(), 0);
}

TEST_F(host_wifi_test, set_wifi_network_without_a_usable_name_does_nothing) {
  write_cache("Prima");
  // No ssid, an empty one, a number, null or a frame that is not an object: each returns nullopt
  // and touches neither keychain nor cache, which keeps the earlier "Prima".
  for (json frame : {json{{"password", "pw"}}, json{{"ssid", ""}, {"password", "pw"}},
                     json{{"ssid", 42}, {"password", "pw"}}, json{{"ssid", nullptr}}, json::array({"ssid"})}) {
    EXPECT_EQ(run_async(set_wifi_network(frame, env())), std::nullopt) << frame.dump();
  }
  EXPECT_EQ(keychain.stores(), 0);
  EXPECT_EQ(cache_content(), "Prima");
}

TEST_F(host_wifi_test, a_failed_store_is_logged_without_the_password_and_the_name_is_still_kept) {
  test_support::log_capture logs;
  // Makes every store fail with this message; the name is still returned and cached, and the
  // single debug line names the network and the error but never the password.
  keychain.fail_with("nessun portachiavi");
  auto started =
      run_async(set_wifi_network(json{{"ssid", "Casa"}, {"password", "segreto-non-da-loggare"}}, env()));
  EXPECT_EQ(started, "Casa");
  EXPECT_EQ(cache_content(), "Casa");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::debug);
  EXPECT_EQ(lines[0].target, "zavrik_agent::host_wifi::macos");
  EXPECT_EQ(lines[0].message, "security add-generic-password fallito per 'Casa': nessun portachiavi");
}

#if !defined(__APPLE__)
TEST(system_keychain_store, without_a_macos_keychain_every_store_fails_saying_so) {
  // On non-Apple builds the real store reports an error value instead of throwing, and its message
  // is checked word for word.
  auto stored = macos::system_keychain_store().store_generic_password("QXDiagnosticAgentWifi", "Casa", "pw");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "nessun portachiavi su questo sistema: il portachiavi esiste solo su macOS");
}
#endif

}  // namespace
}  // namespace zavrik_agent::host_wifi
