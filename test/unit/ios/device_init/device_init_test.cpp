// Initialising and erasing a phone through go-ios.
#include "ios/device_init/device_init.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/log_capture.hpp"

namespace zavrik_agent::ios::device_init {
namespace {

using test_support::answer;
using test_support::fake_tool_runner;
using test_support::log_capture;
using test_support::run_async;
using calls_t = std::vector<std::vector<std::string>>;

// Phone UDID used in every expected argv and in the debug lines of the Wi-Fi join.
constexpr const char* U = "00008110-001A2B3C4D5E601E";
// go-ios stderr is JSON log lines; this WARN line comes before each scripted ERROR line.
const std::string WARN_LINE = R"({"level":"WARN","msg":"go-ios agent is not running"})" "\n";
// Builds stderr as the WARN line, then an ERROR line. The failure texts quote that line's msg and
// never its err field: go_error("failed erasing") must give "Reset fallito: failed erasing", not
// text with EOF.
std::string go_error(const std::string& msg) {
  return WARN_LINE + R"({"level":"ERROR","msg":")" + msg + R"(","err":"EOF"})" + "\n";
}

// The activate and prepare argv, in call order; the tests compare a prefix of this list with the
// calls made.
const calls_t ACTIVATE_PREPARE = {{"ios", "activate", "--udid", U}, {"ios", "prepare", "--skip-all", "--udid", U}};

struct init_run {
  core::outcome<void> result;
  std::vector<std::string> steps;
};

// Runs initialize_with_go_ios to the end and records each progress callback as "step: message"
// next to the outcome.
init_run initialize(fake_tool_runner& tools, std::optional<wifi_credentials> network) {
  init_run r;
  r.result = run_async(initialize_with_go_ios(tools, U, std::move(network),
                                              [&](const std::string& step, const std::string& message) {
                                                r.steps.push_back(step + ": " + message);
                                              }));
  return r;
}

const std::string ACTIVATING = "activating: Configurazione del device in corso...";
const std::string PREPARING = "preparing: Configurazione automatica in corso (lingua, Wi-Fi, Apple ID, ecc.)...";

// Each row scripts the activate and prepare replies. A missing go-ios at activate stops after one
// call and one step. A prepare that exits 1 with empty stderr reports "errore sconosciuto". A tool
// that cannot start has the OS reason, such as Permission denied, appended to the not-found text.
TEST(initialize_with_go_ios, steps_and_their_failures) {
  struct row {
    const char* name;
    std::vector<answer> activate, prepare;
    std::optional<std::string> error;
    std::vector<std::string> steps;
    std::size_t calls;
  } rows[] = {
      {"both succeed", {answer::out("{}")}, {answer::out("")}, std::nullopt, {ACTIVATING, PREPARING}, 2},
      {"go-ios missing", {answer::missing()}, {answer::out("")},
       "go-ios ('ios') non trovato: No such file or directory", {ACTIVATING}, 1},
      {"activation fails with a go-ios ERROR line", {answer::err(go_error("failed activating device"))},
       {answer::out("")}, "Configurazione del device fallita: failed activating device", {ACTIVATING}, 1},
      {"preparation fails silently", {answer::out("")}, {answer::err("", 1)},
       "Configurazione automatica fallita: errore sconosciuto", {ACTIVATING, PREPARING}, 2},
      {"preparation cannot start", {answer::out("")}, {answer::missing("Permission denied")},
       "go-ios ('ios') non trovato: Permission denied", {ACTIVATING, PREPARING}, 2},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools;
    tools.on("ios", {"activate", "--udid", U}, r.activate);
    tools.on("ios", {"prepare", "--skip-all", "--udid", U}, r.prepare);
    auto run = initialize(tools, wifi_credentials{"Casa", "segreto"});
    EXPECT_EQ(run.result.has_value(), !r.error);
    if (r.error && !run.result) EXPECT_EQ(run.result.error(), *r.error);
    EXPECT_EQ(run.steps, r.steps);
    auto calls = tools.calls();
    // The Wi-Fi join follows only a full success.
    EXPECT_EQ(calls.size(), r.error ? r.calls : 3u);
    // Only the first r.calls calls are compared, since on success a third call, the Wi-Fi join,
    // follows.
    EXPECT_EQ(calls_t(calls.begin(), calls.begin() + r.calls),
              calls_t(ACTIVATE_PREPARE.begin(), ACTIVATE_PREPARE.begin() + r.calls));
  }
}

// In every row initialization succeeds with both steps, whatever the join does. Only the join's
// own debug line differs from row to row.
TEST(initialize_with_go_ios, the_wifi_join_never_changes_the_result_nor_logs_the_password) {
  struct row {
    const char* name;
    std::optional<answer> join;
    std::optional<std::string> debug;
  } rows[] = {
      {"no network", std::nullopt, std::nullopt},
      {"joined", answer::out(""), std::string("ios wifi ok per ") + U},
      {"join fails", answer::err(go_error("wifi join failed")),
       std::string("ios wifi fallito per ") + U + " (non bloccante): wifi join failed"},
      {"go-ios gone", answer::missing(),
       std::string("go-ios ('ios') non trovato per il join WiFi (") + U + "): No such file or directory"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools;
    tools.on("ios", {"activate", "--udid", U}, {answer::out("")});
    tools.on("ios", {"prepare", "--skip-all", "--udid", U}, {answer::out("")});
    // The SSID and the password, with its space and quote, must arrive as single argv elements,
    // unsplit and unescaped.
    if (r.join) tools.on("ios", {"wifi", "--ssid", "Rete di Casa", "--password", "pa ss\"word", "--udid", U}, {*r.join});
    log_capture logs;
    auto run = initialize(tools, r.join ? std::optional(wifi_credentials{"Rete di Casa", "pa ss\"word"}) : std::nullopt);
    EXPECT_TRUE(run.result.has_value());
    EXPECT_EQ(run.steps, (std::vector<std::string>{ACTIVATING, PREPARING}));
    EXPECT_EQ(tools.calls().size(), r.join ? 3u : 2u);
    auto debug = logs.messages(spdlog::level::debug, "zavrik_agent::ios::device_init");
    EXPECT_EQ(debug, r.debug ? std::vector<std::string>{*r.debug} : std::vector<std::string>{});
    // Every captured line at every level is searched for the password fragment.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("pa ss"), std::string::npos) << line.message;
  }
}

// Erase makes exactly one call, with --force, whether it succeeds or fails. A refusal reports the
// ERROR line's msg after "Reset fallito: ".
TEST(erase_with_go_ios, success_and_failures) {
  struct row {
    const char* name;
    answer reply;
    std::optional<std::string> error;
  } rows[] = {
      {"erased", answer::out(""), std::nullopt},
      {"refused", answer::err(go_error("failed erasing")), "Reset fallito: failed erasing"},
      {"missing", answer::missing(), "go-ios ('ios') non trovato: No such file or directory"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools;
    tools.on("ios", {"erase", "--force", "--udid", U}, {r.reply});
    auto result = run_async(erase_with_go_ios(tools, U));
    EXPECT_EQ(result.has_value(), !r.error);
    if (r.error && !result) EXPECT_EQ(result.error(), *r.error);
    EXPECT_EQ(tools.calls(), (calls_t{{"ios", "erase", "--force", "--udid", U}}));
  }
}

}  // namespace
}  // namespace zavrik_agent::ios::device_init
