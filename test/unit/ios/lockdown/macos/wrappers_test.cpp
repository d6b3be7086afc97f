/*
 * Tests two macOS lockdown queries against a fake tool runner: whether ideviceinstaller's listing
 * names the companion bundle, and the developer-mode flag printed by go-ios's devmode command.
 * Each case scripts one answer for the single expected command line and runs the coroutine to
 * completion with run_async. It then checks three things: the tri-state result, the debug lines
 * logged under TARGET and the exact argv passed. A nullopt result means no answer could be had.
 * The expected debug lines show that failures and missing tools are logged, while plain yes or no
 * answers log nothing.
 */
#include "ios/lockdown/macos/wrappers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/async.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/log_capture.hpp"

namespace zavrik_agent::ios::lockdown::macos {
namespace {

using test_support::answer;
using test_support::fake_tool_runner;
using ::testing::ElementsAre;

// Logger name the captured debug messages are filtered by; lines logged under any other target are
// not compared.
constexpr const char* TARGET = "zavrik_agent::ios::lockdown::macos";

// A go-ios warning record, fed on stderr or ahead of stdout to show that a log line is never taken
// as the answer.
const std::string GO_IOS_AGENT_WARN =
    R"({"time":"2026-12-16T05:08:43.491686344Z","level":"WARN","msg":"go-ios agent is not running. You might need to start it with 'ios tunnel start' for ios17+. Use ENABLE_GO_IOS_AGENT=user for userspace tunnel or ENABLE_GO_IOS_AGENT=kernel for kernel tunnel for the experimental daemon mode."})";
// A go-ios error record, joined after the warning to form a failed run's stderr.
const std::string GO_IOS_NOT_FOUND =
    R"({"time":"2026-12-16T05:08:43.492258485Z","level":"ERROR","msg":"Device not found: U1","err":"dial unix /var/run/usbmuxd: connect: no such file or directory"})";

// One case: the answer of the single tool the query runs (answer::missing() for a tool that
// is not installed).
struct query_case {
  const char* name;
  answer response;
  // true or false for a definite answer; nullopt when the tool failed, is missing or printed
  // nothing that can be read as one.
  std::optional<bool> expected;
  // Exact debug messages expected under TARGET, in order; an empty list means the case must log
  // nothing at debug level.
  std::vector<std::string> debug_lines;
};

TEST(ideviceinstaller_lists_companion, answers_and_logs) {
  // Only this one bundle is listed, for device U1, so the query never scans the whole app list.
  const std::vector<std::string> argv = {"-u", "U1", "list", "-b", "it.kelvoru.zavrik"};
  // The listing's header line; on its own it means the bundle is not installed, which is a
  // definite false and not a failure.
  const std::string header = "CFBundleIdentifier, CFBundleShortVersionString, CFBundleDisplayName\n";
  const std::vector<query_case> cases = {
      {"installed", answer::out(header + "it.kelvoru.zavrik, \"1.4\", \"Zavrik\"\n"), true, {}},
      {"not_installed", answer::out(header), false, {}},
      {"nothing_printed", answer::out(""), false, {}},
      {"failed", answer::err("  ERROR: Could not connect to lockdownd: Invalid HostID (-21)\n", 1),
       std::nullopt,
       {"ideviceinstaller list fallito per U1 (servizio non disponibile?): "
        "ERROR: Could not connect to lockdownd: Invalid HostID (-21)"}},
      // A failed run that names the bundle is still no answer.
      {"failed_with_listing", answer::out(header + "it.kelvoru.zavrik, \"1.4\", \"Zavrik\"\n", 1),
       std::nullopt,
       {"ideviceinstaller list fallito per U1 (servizio non disponibile?): "}},
      // Output is decoded lossily: a bad byte elsewhere in the listing does not hide the bundle.
      {"listing_with_invalid_bytes", answer::out(header + "\xff\xfe\nit.kelvoru.zavrik, \"1.4\"\n"), true, {}},
      // Invalid bytes reach the log line as U+FFFD; Unicode blanks at both ends are trimmed.
      {"failed_with_invalid_bytes", answer::err("\xc2\xa0" "ERROR: \xff lockdownd \xe2\x82\n\xe3\x80\x80", 255),
       std::nullopt,
       {"ideviceinstaller list fallito per U1 (servizio non disponibile?): ERROR: \xEF\xBF\xBD lockdownd \xEF\xBF\xBD"}},
      {"missing", answer::missing(), std::nullopt, {"ideviceinstaller non disponibile: No such file or directory"}},
  };
  // A fresh runner and log capture per case keep scripted answers, calls and messages from leaking
  // between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_tool_runner tools;
    // The runner has an answer only for this argv, so a query that built any other command line
    // would not get the scripted response.
    tools.on("ideviceinstaller", argv, {c.response});
    test_support::log_capture logs;
    EXPECT_EQ(test_support::run_async(ideviceinstaller_lists_companion("U1", tools)), c.expected);
    EXPECT_EQ(logs.messages(spdlog::level::debug, TARGET), c.debug_lines);
    // Exactly one call proves the query neither retries nor runs extra commands.
    EXPECT_THAT(tools.calls_of("ideviceinstaller"), ElementsAre(argv));
    // The companion check is the same question.
    EXPECT_EQ(test_support::run_async(is_companion_installed("U1", tools)), c.expected);
  }
}

TEST(query_developer_mode, answers_and_logs) {
  const std::vector<std::string> argv = {"devmode", "get", "--udid", "U1"};
  // Only a bare JSON object on stdout whose DeveloperModeEnabled is a JSON boolean counts.
  // Pretty-printing is fine, but a leading log line, text output, a quoted string, a missing key,
  // an array or empty output all give nullopt without logging.
  const std::vector<query_case> cases = {
      // go-ios logs to stderr, so stdout holds the bare object.
      {"enabled", answer::out("{\"DeveloperModeEnabled\":true}\n", 0, GO_IOS_AGENT_WARN + "\n"), true, {}},
      {"disabled", answer::out("{\"DeveloperModeEnabled\":false}\n"), false, {}},
      {"pretty", answer::out("{\n    \"DeveloperModeEnabled\": true\n}\n"), true, {}},
      {"after_a_log_line", answer::out(GO_IOS_AGENT_WARN + "\n{\"DeveloperModeEnabled\":true}\n"), std::nullopt, {}},
      {"text_mode", answer::out("Developer mode enabled: true\n"), std::nullopt, {}},
      {"string_value", answer::out("{\"DeveloperModeEnabled\":\"true\"}"), std::nullopt, {}},
      {"key_absent", answer::out("{\"Enabled\":true}"), std::nullopt, {}},
      {"array", answer::out("[true]"), std::nullopt, {}},
      {"empty", answer::out(""), std::nullopt, {}},
      {"failed", answer::err(GO_IOS_AGENT_WARN + "\n" + GO_IOS_NOT_FOUND + "\n", 1), std::nullopt,
       {"ios devmode get fallito per U1: " + GO_IOS_AGENT_WARN + "\\n" + GO_IOS_NOT_FOUND}},
      // The object is parsed from its bytes, so an invalid byte anywhere in it spoils it.
      {"invalid_utf8_in_object", answer::out("{\"DeveloperModeEnabled\":true,\"Name\":\"\xff\"}"),
       std::nullopt, {}},
      {"failed_with_invalid_bytes", answer::err("panic: \xff\xfe\n", 2), std::nullopt,
       {"ios devmode get fallito per U1: panic: \xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"missing", answer::missing(), std::nullopt, {"go-ios (comando 'ios') non trovato: No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_tool_runner tools;
    tools.on("ios", argv, {c.response});
    test_support::log_capture logs;
    EXPECT_EQ(test_support::run_async(query_developer_mode("U1", tools)), c.expected);
    // In the failed case the newline between the two stderr records appears in the message as an
    // escaped backslash-n, while the trailing newline is trimmed.
    EXPECT_EQ(logs.messages(spdlog::level::debug, TARGET), c.debug_lines);
    // calls() lists every tool invoked, not only ios, so this also proves that no other command
    // ran.
    EXPECT_THAT(tools.calls(), ElementsAre(std::vector<std::string>{"ios", "devmode", "get", "--udid", "U1"}));
  }
}

}  // namespace
}  // namespace zavrik_agent::ios::lockdown::macos
