// The tool installs with Homebrew and the reading of idevicepair's answers.
#include "ios/setup/setup.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/log_capture.hpp"

namespace zavrik_agent::ios::setup {
namespace {

using test_support::answer;
using test_support::fake_tool_runner;
using test_support::log_capture;
using test_support::run_async;
using calls_t = std::vector<std::vector<std::string>>;

// Logger name the setup code writes its info and warn messages under; only messages under it are
// compared.
constexpr std::string_view TARGET = "zavrik_agent::ios::setup";

// Two separate runners, so a test can tell which one a command went through. tools stands for the
// agent's own tools folder, and brew is the runner handed to setup_env for Homebrew.
struct rig {
  fake_tool_runner tools;
  fake_tool_runner brew;
  // bundled defaults to false, meaning installs may be tried through Homebrew; true takes the
  // bundle path, where a missing tool is reported and not installed.
  setup_env env(bool bundled = false) { return setup_env{brew, bundled}; }
};

// tool_responds runs "<name> --version" once. Only a process that started and exited 0 counts,
// whatever it printed, so a usage message with exit 1 is a no.
TEST(tool_responds, only_a_started_run_that_exits_with_success) {
  struct row {
    const char* name;
    answer reply;
    bool responds;
  } rows[] = {
      {"exit 0", answer::out("ideviceinfo 1.3.0\n"), true},
      {"exit 1", answer::err("usage", 1), false},
      {"exit 255", answer::out("", 255), false},
      {"missing", answer::missing(), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_tool_runner tools;
    tools.on("ideviceinfo", {"--version"}, {r.reply});
    EXPECT_EQ(run_async(tool_responds(tools, "ideviceinfo")), r.responds);
    // One call in every row, the failing ones included: there is no retry and no other probe.
    EXPECT_EQ(tools.calls(), (calls_t{{"ideviceinfo", "--version"}}));
  }
}

// On the happy path Homebrew is first checked with "brew --version" and then asked to install. The
// two info lines bracket the install.
TEST(ensure_libimobiledevice, installs_with_homebrew_and_says_so) {
  rig t;
  t.brew.on("brew", {"--version"}, {answer::out("Homebrew 4.3.5\n")});
  t.brew.on("brew", {"install", "libimobiledevice"}, {answer::out("==> Pouring libimobiledevice\n")});
  log_capture logs;
  auto r = run_async(ensure_libimobiledevice(t.env()));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(t.brew.calls(), (calls_t{{"brew", "--version"}, {"brew", "install", "libimobiledevice"}}));
  // The tools runner has nothing scripted, so any call on it would show up here.
  EXPECT_TRUE(t.tools.calls().empty()) << "brew never comes from the tools folder";
  EXPECT_EQ(logs.messages(spdlog::level::info, TARGET),
            (std::vector<std::string>{"Installazione libimobiledevice via Homebrew (operazione una-tantum)...",
                                      "libimobiledevice installato con successo"}));
}

TEST(ensure_libimobiledevice, failures_give_the_texts_the_dashboard_shows) {
  // Each row holds the error text the caller receives and the brew calls expected up to that
  // point. When bundled, the error comes before any brew call. A missing or failing "brew
  // --version" stops before install with a manual-install hint. If install cannot start, the
  // runner's reason follows "brew install fallito: ". If install runs and fails, its stderr is
  // trimmed at both ends and the invalid byte becomes the replacement character.
  struct row {
    const char* name;
    bool bundled;
    std::vector<answer> version, install;
    std::string error;
    calls_t brew_calls;
  } rows[] = {
      {"tools folder present", true, {answer::out("")}, {answer::out("")},
       "libimobiledevice mancante dal bundle dell'agent — reinstalla l'app Zavrik Agent.", {}},
      {"brew missing", false, {answer::missing()}, {answer::out("")},
       "Homebrew non trovato — installa manualmente: brew install libimobiledevice", {{"brew", "--version"}}},
      {"brew --version fails", false, {answer::err("Error: broken", 1)}, {answer::out("")},
       "Homebrew non trovato — installa manualmente: brew install libimobiledevice", {{"brew", "--version"}}},
      {"install cannot start", false, {answer::out("")}, {answer::missing("Permission denied")},
       "brew install fallito: Permission denied", {{"brew", "--version"}, {"brew", "install", "libimobiledevice"}}},
      {"install fails", false, {answer::out("")},
       {answer::err("  Error: No available formula with the name \"libimobiledevice\".\n\xff\n", 1)},
       "brew install libimobiledevice: Error: No available formula with the name \"libimobiledevice\".\n\xef\xbf\xbd",
       {{"brew", "--version"}, {"brew", "install", "libimobiledevice"}}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig t;
    t.brew.on("brew", {"--version"}, r.version);
    t.brew.on("brew", {"install", "libimobiledevice"}, r.install);
    log_capture logs;
    auto result = run_async(ensure_libimobiledevice(t.env(r.bundled)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), r.error);
    EXPECT_EQ(t.brew.calls(), r.brew_calls);
    // The success line is never logged when the result is an error.
    EXPECT_FALSE(logs.contains(spdlog::level::info, "libimobiledevice installato con successo"));
  }
}

// ensure_ideviceinstaller goes straight to "brew install ideviceinstaller" with no "brew
// --version" step, so a missing brew shows only as an install that could not start.
TEST(ensure_ideviceinstaller, has_no_homebrew_check_of_its_own) {
  {
    rig t;
    t.brew.on("brew", {"install", "ideviceinstaller"}, {answer::out("")});
    log_capture logs;
    EXPECT_TRUE(run_async(ensure_ideviceinstaller(t.env())).has_value());
    EXPECT_EQ(t.brew.calls(), (calls_t{{"brew", "install", "ideviceinstaller"}}));
    EXPECT_EQ(logs.messages(spdlog::level::info, TARGET),
              (std::vector<std::string>{"Installazione ideviceinstaller via Homebrew (operazione una-tantum)...",
                                        "ideviceinstaller installato con successo"}));
  }
  struct row {
    const char* name;
    bool bundled;
    answer install;
    std::string error;
  } rows[] = {
      {"tools folder", true, answer::out(""),
       "ideviceinstaller mancante dal bundle dell'agent — reinstalla l'app Zavrik Agent."},
      {"brew missing", false, answer::missing(), "brew install fallito: No such file or directory"},
      {"install fails", false, answer::err("Error: boom\n", 1), "brew install ideviceinstaller: Error: boom"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig t;
    t.brew.on("brew", {"install", "ideviceinstaller"}, {r.install});
    auto result = run_async(ensure_ideviceinstaller(t.env(r.bundled)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), r.error);
    // Bundled rows make no brew call; every other row makes exactly the one install call.
    EXPECT_EQ(t.brew.calls().size(), r.bundled ? 0u : 1u);
  }
}

TEST(pair_output, is_read_by_its_words_in_lower_case) {
  using k = PairOutcome::kind;
  // classify_pair_output joins stdout and stderr with no separator, stdout first, and lower-cases
  // them with full Unicode rules. It then reads words from the result. "success" together with
  // "already paired" gives already_paired, and "success" alone gives paired. Mention of the trust
  // dialog, including a denial, gives trust_required. Anything else is an error carrying the whole
  // lower-cased text, as in the passcode and bare "already paired" rows.
  struct row {
    const char* name;
    std::string out, err;
    k kind;
    std::string error;
  } rows[] = {
      {"success", "SUCCESS: Paired with device 00008110-X\n", "", k::paired, ""},
      {"already paired", "SUCCESS: Device 00008110-X is already paired.\n", "", k::already_paired, ""},
      {"already, no success word", "Device is already paired\n", "", k::error, "device is already paired\n"},
      {"trust dialog", "", "ERROR: Please accept the trust dialog on the screen of device X, then attempt to pair again.\n",
       k::trust_required, ""},
      {"passcode", "ERROR: Could not validate with device X because a passcode is set. Please enter the passcode on "
                   "the device and retry.\n", "", k::error,
       "error: could not validate with device x because a passcode is set. please enter the passcode on the device "
       "and retry.\n"},
      {"joined without a separator, output first", "Pairing ", "Dialog pending", k::trust_required, ""},
      {"no separator, so a word may span the two streams", "suc", "cess", k::paired, ""},
      {"full Unicode lower-casing, a word's last sigma final", "ÉCHEC İ ΑΣ\n", "", k::error, "échec i̇ ας\n"},
      {"the user denied", "ERROR: Device X said that the user denied the trust dialog.\n", "", k::trust_required, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The udid argument plays no part in these results; the outcome depends only on the two
    // streams.
    auto o = classify_pair_output("U", r.out, r.err);
    EXPECT_EQ(o.result, r.kind);
    EXPECT_EQ(o.error, r.error);
  }
}

// pair_with_idevicepair passes a plain udid as "-u <udid> pair". A udid starting with "ioreg:" is
// run as a bare "pair" with no -u. Each success is logged at info level, and an unexpected answer
// is logged at warn level with its newline escaped.
TEST(pair_with_idevicepair, runs_per_udid_and_logs_each_outcome) {
  fake_tool_runner tools;
  tools.on("idevicepair", {"-u", "A", "pair"}, {answer::out("SUCCESS: Paired with device A\n")});
  tools.on("idevicepair", {"pair"}, {answer::out("SUCCESS: Paired with device B\n", 0)});
  tools.on("idevicepair", {"-u", "C", "pair"}, {answer::out("No device found.\n", 1)});
  log_capture logs;
  EXPECT_EQ(run_async(pair_with_idevicepair(tools, "A")).result, PairOutcome::kind::paired);
  EXPECT_EQ(run_async(pair_with_idevicepair(tools, "ioreg:00008130000A")).result, PairOutcome::kind::paired);
  auto c = run_async(pair_with_idevicepair(tools, "C"));
  // Exit status 1 with unrecognised text is an error whose text is the lower-cased output.
  EXPECT_EQ(c.result, PairOutcome::kind::error);
  EXPECT_EQ(c.error, "no device found.\n");
  EXPECT_EQ(tools.calls(), (calls_t{{"idevicepair", "-u", "A", "pair"}, {"idevicepair", "pair"},
                                    {"idevicepair", "-u", "C", "pair"}}));
  EXPECT_EQ(logs.messages(spdlog::level::info, TARGET),
            (std::vector<std::string>{"Device A accoppiato con successo",
                                      "Device ioreg:00008130000A accoppiato con successo"}));
  EXPECT_EQ(logs.messages(spdlog::level::warn, TARGET),
            (std::vector<std::string>{"idevicepair output inatteso: no device found.\\n"}));

  // When the tool cannot be started, the returned error and the warn log line use different
  // wording, and both end with the runner's reason.
  fake_tool_runner missing;
  missing.on("idevicepair", {"-u", "D", "pair"}, {answer::missing("No such file or directory")});
  auto d = run_async(pair_with_idevicepair(missing, "D"));
  EXPECT_EQ(d.result, PairOutcome::kind::error);
  EXPECT_EQ(d.error, "idevicepair non trovato: No such file or directory");
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "idevicepair non disponibile: No such file or directory"));
}

}  // namespace
}  // namespace zavrik_agent::ios::setup
