#include "ios/lockdown/macos/wrappers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"

namespace zavrik_agent::ios::lockdown::macos {
namespace {

using core::json;
using test_support::standin_env;
using test_support::standin_options;
using test_support::standin_rule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* TARGET = "zavrik_agent::ios::lockdown::macos";

const std::string GO_IOS_AGENT_WARN =
    R"({"time":"2026-12-16T05:08:43.491686344Z","level":"WARN","msg":"go-ios agent is not running. You might need to start it with 'ios tunnel start' for ios17+. Use ENABLE_GO_IOS_AGENT=user for userspace tunnel or ENABLE_GO_IOS_AGENT=kernel for kernel tunnel for the experimental daemon mode."})";
const std::string GO_IOS_NOT_FOUND =
    R"({"time":"2026-12-16T05:08:43.492258485Z","level":"ERROR","msg":"Device not found: U1","err":"dial unix /var/run/usbmuxd: connect: no such file or directory"})";

standin_options standins_only() {
  standin_options o;
  o.only_standins_on_path = true;  // Debian's own ideviceinstaller must not answer
  return o;
}

// One scenario per case: the answer of the single tool the query runs, or the tool absent.
struct query_case {
  const char* name;
  std::optional<json> response;  // none: the tool is missing
  std::optional<bool> expected;
  std::vector<std::string> debug_lines;
};

// Raw bytes for the stand-in's "_hex" fields, so that invalid UTF-8 can be printed.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

json scenario_for(const char* tool, const std::vector<json>& argv, const query_case& c) {
  if (!c.response) return {{"rules", json::array()}, {"absent", {tool}}};
  return {{"rules", {standin_rule(tool, argv, *c.response)}}};
}

TEST(ideviceinstaller_lists_companion, answers_and_logs) {
  const std::vector<json> argv = {"-u", "U1", "list", "-b", "it.kelvoru.zavrik"};
  const std::string header = "CFBundleIdentifier, CFBundleShortVersionString, CFBundleDisplayName\n";
  const std::vector<query_case> cases = {
      {"installed", json{{"stdout", header + "it.kelvoru.zavrik, \"1.4\", \"Zavrik\"\n"}}, true, {}},
      {"not_installed", json{{"stdout", header}}, false, {}},
      {"nothing_printed", json{{"stdout", ""}}, false, {}},
      {"failed", json{{"stderr", "  ERROR: Could not connect to lockdownd: Invalid HostID (-21)\n"}, {"exit", 1}},
       std::nullopt,
       {"ideviceinstaller list fallito per U1 (servizio non disponibile?): "
        "ERROR: Could not connect to lockdownd: Invalid HostID (-21)"}},
      // A failed run that names the bundle is still no answer.
      {"failed_with_listing", json{{"stdout", header + "it.kelvoru.zavrik, \"1.4\", \"Zavrik\"\n"}, {"exit", 1}},
       std::nullopt,
       {"ideviceinstaller list fallito per U1 (servizio non disponibile?): "}},
      // Output is decoded lossily: a bad byte elsewhere in the listing does not hide the bundle.
      {"listing_with_invalid_bytes", json{{"stdout_hex", hex(header + "\xff\xfe\nit.kelvoru.zavrik, \"1.4\"\n")}}, true, {}},
      // Invalid bytes reach the log line as U+FFFD; Unicode blanks at both ends are trimmed.
      {"failed_with_invalid_bytes", json{{"stderr_hex", hex("\xc2\xa0" "ERROR: \xff lockdownd \xe2\x82\n\xe3\x80\x80")}, {"exit", 255}},
       std::nullopt,
       {"ideviceinstaller list fallito per U1 (servizio non disponibile?): ERROR: \xEF\xBF\xBD lockdownd \xEF\xBF\xBD"}},
      {"missing", std::nullopt, std::nullopt, {"ideviceinstaller non disponibile: No such file or directory"}},
  };
  standin_env env({{"rules", json::array()}}, standins_only());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set_scenario(scenario_for("ideviceinstaller", argv, c));
    env.clear_calls();
    test_support::log_capture logs;
    EXPECT_EQ(test_support::run_async(ideviceinstaller_lists_companion("U1")), c.expected);
    EXPECT_EQ(logs.messages(spdlog::level::debug, TARGET), c.debug_lines);
    if (c.response) {
      EXPECT_THAT(env.argv_of("ideviceinstaller"),
                  ElementsAre(std::vector<std::string>{"-u", "U1", "list", "-b", "it.kelvoru.zavrik"}));
    }
    // The companion check is the same question.
    EXPECT_EQ(test_support::run_async(is_companion_installed("U1")), c.expected);
  }
}

TEST(query_developer_mode, answers_and_logs) {
  const std::vector<json> argv = {"devmode", "get", "--udid", "U1"};
  const std::vector<query_case> cases = {
      // go-ios logs to stderr, so stdout holds the bare object.
      {"enabled", json{{"stdout", "{\"DeveloperModeEnabled\":true}\n"}, {"stderr", GO_IOS_AGENT_WARN + "\n"}}, true, {}},
      {"disabled", json{{"stdout", "{\"DeveloperModeEnabled\":false}\n"}}, false, {}},
      {"pretty", json{{"stdout", "{\n    \"DeveloperModeEnabled\": true\n}\n"}}, true, {}},
      {"after_a_log_line", json{{"stdout", GO_IOS_AGENT_WARN + "\n{\"DeveloperModeEnabled\":true}\n"}}, std::nullopt, {}},
      {"text_mode", json{{"stdout", "Developer mode enabled: true\n"}}, std::nullopt, {}},
      {"string_value", json{{"stdout", "{\"DeveloperModeEnabled\":\"true\"}"}}, std::nullopt, {}},
      {"key_absent", json{{"stdout", "{\"Enabled\":true}"}}, std::nullopt, {}},
      {"array", json{{"stdout", "[true]"}}, std::nullopt, {}},
      {"empty", json{{"stdout", ""}}, std::nullopt, {}},
      {"failed", json{{"stderr", GO_IOS_AGENT_WARN + "\n" + GO_IOS_NOT_FOUND + "\n"}, {"exit", 1}}, std::nullopt,
       {"ios devmode get fallito per U1: " + GO_IOS_AGENT_WARN + "\\n" + GO_IOS_NOT_FOUND}},
      // The object is parsed from its bytes, so an invalid byte anywhere in it spoils it.
      {"invalid_utf8_in_object", json{{"stdout_hex", hex("{\"DeveloperModeEnabled\":true,\"Name\":\"\xff\"}")}},
       std::nullopt, {}},
      {"failed_with_invalid_bytes", json{{"stderr_hex", hex("panic: \xff\xfe\n")}, {"exit", 2}}, std::nullopt,
       {"ios devmode get fallito per U1: panic: \xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"missing", std::nullopt, std::nullopt, {"go-ios (comando 'ios') non trovato: No such file or directory"}},
  };
  standin_env env({{"rules", json::array()}}, standins_only());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set_scenario(scenario_for("ios", argv, c));
    env.clear_calls();
    test_support::log_capture logs;
    EXPECT_EQ(test_support::run_async(query_developer_mode("U1")), c.expected);
    EXPECT_EQ(logs.messages(spdlog::level::debug, TARGET), c.debug_lines);
    if (c.response) {
      EXPECT_THAT(env.argv_of("ios"), ElementsAre(std::vector<std::string>{"devmode", "get", "--udid", "U1"}));
    } else {
      EXPECT_THAT(env.calls(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace zavrik_agent::ios::lockdown::macos
