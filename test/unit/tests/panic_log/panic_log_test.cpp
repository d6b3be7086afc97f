#include "tests/panic_log/panic_log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.hpp"
#include "support/async.hpp"
#include "support/process_state.hpp"
#include "support/scoped_env.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace zavrik_agent::tests::panic_log {
namespace {

namespace fs = std::filesystem;
using core::json;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::scoped_env;
using test_support::standin_env;
using test_support::standin_rule;
using ::testing::ElementsAre;
using ::testing::StartsWith;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Whole microseconds: the finest step system_clock holds on every standard library (libc++
// counts microseconds, libstdc++ nanoseconds), so no library rounds the time given here.
std::chrono::system_clock::time_point at(std::int64_t seconds, std::int64_t microseconds = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds));
}

std::vector<std::string> names_of(const std::vector<PanicEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.filename);
  return out;
}

TEST(is_panic_report_name, table) {
  const std::pair<const char*, bool> cases[] = {
      {"panic-full-2024-01-01-120000.ips", true},
      {"panic-", true},
      {"AppleSEPPanic-2024.ips", true},
      {"AppleSEPPanic", true},
      {"Panic-full.ips", false},
      {"xpanic-1.ips", false},
      {"panic_full.ips", false},
      {"applesep panic", false},
      {"ApplesepPanic-1.ips", false},
      {"", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_panic_report_name(name), ok) << name;
}

TEST(panic_excerpt, counts_characters_not_bytes) {
  EXPECT_EQ(panic_excerpt("short"), "short");
  EXPECT_EQ(panic_excerpt(""), "");
  EXPECT_EQ(panic_excerpt(repeat("a", 20000)), repeat("a", 20000));
  EXPECT_EQ(panic_excerpt(repeat("a", 30000)), repeat("a", 20000));
  // Two-, three- and four-byte characters are each one character.
  EXPECT_EQ(panic_excerpt(repeat("\xc3\xa9", 30000)), repeat("\xc3\xa9", 20000));
  EXPECT_EQ(panic_excerpt(repeat("a", 19999) + "\xe2\x82\xac\xf0\x9f\x98\x80"), repeat("a", 19999) + "\xe2\x82\xac");
  // Not UTF-8 at all, or broken only after the cut: empty either way.
  EXPECT_EQ(panic_excerpt("panic \xff\xfe"), "");
  EXPECT_EQ(panic_excerpt(repeat("a", 25000) + "\xc3"), "");
}

TEST(download_folder, uuid_v4_name_under_the_temp_root) {
  const std::regex form("qx-diag-crashlogs-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto a = new_download_folder("/some/root");
  const auto b = new_download_folder("/some/root");
  EXPECT_EQ(a.parent_path(), fs::path("/some/root"));
  EXPECT_TRUE(std::regex_match(a.filename().string(), form)) << a;
  EXPECT_NE(a, b);

  {
    scoped_env tmp("TMPDIR", "/custom/tmp");
    EXPECT_EQ(system_temp_root(), fs::path("/custom/tmp"));
  }
  {
    scoped_env tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(system_temp_root(), fs::temp_directory_path());
  }
}

TEST(collect_panic_entries, window_kinds_times_and_order) {
  test_support::temp_dir dir("zavrik-panic");
  const std::int64_t t0 = 1'700'000'000;
  write_file(dir / "panic-new.ips", "newest");
  set_mtime(dir / "panic-new.ips", t0 + 100, 999'999'999);
  // The window opens one microsecond past t0; file times keep their nanoseconds.
  write_file(dir / "panic-edge.ips", "edge");
  set_mtime(dir / "panic-edge.ips", t0, 1000);  // exactly the window start
  write_file(dir / "panic-early.ips", "early");
  set_mtime(dir / "panic-early.ips", t0, 999);  // one nanosecond before it
  write_file(dir / "AppleSEPPanic-tie-a", "tie");
  set_mtime(dir / "AppleSEPPanic-tie-a", t0 + 50, 1);
  write_file(dir / "panic-tie-b", "tie");
  set_mtime(dir / "panic-tie-b", t0 + 50, 900'000'000);  // same whole second as tie-a
  write_file(dir / "panic-binary.ips", "\xff\xfe\x00panic");
  set_mtime(dir / "panic-binary.ips", t0 + 10);
  write_file(dir / "panic-big.ips", repeat("\xc3\xa9", 30000));
  set_mtime(dir / "panic-big.ips", t0 + 20);
  write_file(dir / "Panic-capital.ips", "x");
  fs::create_directory(dir / "panic-folder");
  fs::create_symlink(dir / "panic-new.ips", dir / "panic-link");
  set_mtime(dir / "panic-link", t0 + 200);

  auto entries = collect_panic_entries(dir.path(), at(t0, 1));
  ASSERT_TRUE(entries);
  // The tie keeps the file system's listing order.
  std::vector<std::string> ties;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const auto name = e.path().filename().string();
    if (name.find("tie") != std::string::npos) ties.push_back(name);
  }
  ASSERT_EQ(ties.size(), 2u);
  EXPECT_THAT(names_of(*entries),
              ElementsAre("panic-new.ips", ties[0], ties[1], "panic-big.ips", "panic-binary.ips", "panic-edge.ips"));
  EXPECT_EQ((*entries)[0], (PanicEntry{"panic-new.ips", static_cast<std::uint64_t>(t0 + 100), "newest"}));
  EXPECT_EQ((*entries)[1].modified_unix, static_cast<std::uint64_t>(t0 + 50));
  EXPECT_EQ((*entries)[3].excerpt, repeat("\xc3\xa9", 20000));
  EXPECT_EQ((*entries)[4].excerpt, "");  // counted, but no text
  EXPECT_EQ((*entries)[5].modified_unix, static_cast<std::uint64_t>(t0));
}

TEST(collect_panic_entries, times_before_1970_after_2262_and_unlistable_folders) {
  test_support::temp_dir dir("zavrik-panic");
  write_file(dir / "panic-old", "x");
  set_mtime(dir / "panic-old", -86400, 5);
  // 2400-01-01: beyond what a signed 64-bit nanosecond count holds, still inside the window.
  const std::int64_t far_future = 13'569'465'600;
  write_file(dir / "panic-future", "y");
  set_mtime(dir / "panic-future", far_future, 7);
  auto entries = collect_panic_entries(dir.path(), at(-10 * 86400));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], (PanicEntry{"panic-future", static_cast<std::uint64_t>(far_future), "y"}));
  EXPECT_EQ((*entries)[1].modified_unix, 0u);
  EXPECT_EQ(collect_panic_entries(dir.path(), at(1'700'000'000)).value().size(), 1u) << "the future one only";

  auto missing = collect_panic_entries(dir / "gone", at(0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Impossibile leggere i log scaricati: No such file or directory");
}

TEST(panic_log_result, frame_shape) {
  const auto none = panic_log_result("U1", {});
  EXPECT_EQ(core::to_json_text(test_result_frame("U1", none)),
            R"({"expected_value":"0","measured_value":"0",)"
            R"("raw":{"panic_count":0,"panics":[],"udid":"U1","window_days":30},)"
            R"("status":"pass","test_code":"panic_log","type":"test_result","udid":"U1"})");
  const auto some = panic_log_result("U1", {{"panic-b", 20, "b\n\"x\""}, {"panic-a", 10, ""}});
  EXPECT_EQ(some.status, TestStatus::fail);
  EXPECT_EQ(some.measured_value, "2");
  EXPECT_EQ(core::to_json_text(some.raw),
            R"({"panic_count":2,"panics":[{"excerpt":"b\n\"x\"","filename":"panic-b","modified_unix":20},)"
            R"({"excerpt":"","filename":"panic-a","modified_unix":10}],"udid":"U1","window_days":30})");
}

TEST(panic_log_builders, skip_and_error_shapes) {
  const auto skip = panic_log_skip_result("U1", "why");
  EXPECT_EQ(skip.test_code, "panic_log");
  EXPECT_EQ(skip.status, TestStatus::skip);
  EXPECT_FALSE(skip.measured_value || skip.expected_value);
  EXPECT_EQ(skip.raw, (json{{"udid", "U1"}, {"reason", "why"}}));
  const auto error = panic_log_error_result("U1", "bad");
  EXPECT_EQ(error.status, TestStatus::error);
  EXPECT_FALSE(error.measured_value || error.expected_value);
  EXPECT_EQ(error.raw, (json{{"udid", "U1"}, {"error", "bad"}}));
}

// --- through the fake idevicecrashreport -------------------------------------------------

constexpr std::int64_t DAY = 86400;

const std::vector<std::string> CRASH_ARGS{"-u", "U1", "-f", "anic", "--keep", "*"};

// One entry the download leaves in its folder, modified `age_s` seconds ago.
struct report_file {
  enum kind_t { file, dir, symlink };
  std::string name;
  std::int64_t age_s;
  kind_t kind = file;
  std::optional<std::string> content = std::nullopt;  // a file's bytes; "report <name>" when not given
  std::string target = {};                            // a link's
};

// What idevicecrashreport leaves behind: `files` in the folder after --keep, the last argument.
std::function<void(const std::vector<std::string>&)> downloads(std::vector<report_file> files) {
  return [files = std::move(files)](const std::vector<std::string>& args) {
    const fs::path folder = args.back();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (const auto& f : files) {
      const auto path = folder / f.name;
      switch (f.kind) {
        case report_file::dir: fs::create_directory(path); break;
        case report_file::symlink: fs::create_symlink(f.target, path); break;
        case report_file::file: write_file(path, f.content.value_or("report " + f.name)); break;
      }
      set_mtime(path, now - f.age_s);
    }
  };
}

// Processes whose command line mentions `needle` (the download folder is unique per run).
std::vector<int> processes_mentioning(const std::string& needle) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    // A process that ended since the listing has no command line to mention anything.
    const auto cmdline = test_support::read_proc_file(pid, "cmdline");
    if (cmdline && cmdline->find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

class panic_log_run : public ::testing::Test {
 protected:
  // Every run's download folder goes under this root, so leftovers are visible.
  test_support::temp_dir root_{"zavrik-panic-root"};
  scoped_env tmpdir_{"TMPDIR", root_.path().string()};

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_.path())) {
      const auto name = e.path().filename().string();
      if (name.starts_with("qx-diag-crashlogs-")) out.push_back(name);
    }
    return out;
  }
  // The --keep folder of the one recorded call.
  static std::string keep_folder(const std::vector<std::vector<std::string>>& calls) {
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? std::string() : calls[0].back();
  }
};

TEST_F(panic_log_run, counts_recent_panic_files_only) {
  fake_tool_runner tools;
  tools.on("idevicecrashreport", CRASH_ARGS,
           {answer::out("Copying panic-full-2024-01-01.ips\n")
                .with_effect(downloads({
                    {"panic-full-2024-01-01.ips", DAY},
                    {"AppleSEPPanic-x.ips", 40 * DAY},
                    {"Panic-full.ips", DAY},
                    {"xpanic-1.ips", DAY},
                    {"panic-dir", DAY, report_file::dir},
                    {"panic-link", DAY, report_file::symlink, std::nullopt, "panic-full-2024-01-01.ips"},
                    {"AppleSEPPanic-bad.ips", 2 * DAY, report_file::file, "panic\xff"},
                    {"panic-older.ips", 29 * DAY},
                }))});
  const auto before = std::chrono::system_clock::now();
  const auto result = test_support::run_async(run_panic_log("U1", tools));

  EXPECT_EQ(result.status, TestStatus::fail);
  EXPECT_EQ(result.measured_value, "3");
  EXPECT_EQ(result.expected_value, "0");
  EXPECT_EQ(result.raw.at("panic_count"), 3);
  EXPECT_EQ(result.raw.at("window_days"), 30);
  EXPECT_EQ(result.raw.at("udid"), "U1");
  const auto& panics = result.raw.at("panics");
  ASSERT_EQ(panics.size(), 3u);
  EXPECT_EQ(panics[0].at("filename"), "panic-full-2024-01-01.ips");
  EXPECT_EQ(panics[0].at("excerpt"), "report panic-full-2024-01-01.ips");
  const auto yesterday = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() - DAY;
  EXPECT_NEAR(panics[0].at("modified_unix").get<double>(), static_cast<double>(yesterday), 120.0);
  EXPECT_EQ(panics[1].at("filename"), "AppleSEPPanic-bad.ips");
  EXPECT_EQ(panics[1].at("excerpt"), "");
  EXPECT_EQ(panics[2].at("filename"), "panic-older.ips");

  const auto folder = keep_folder(tools.calls_of("idevicecrashreport"));
  EXPECT_EQ(fs::path(folder).parent_path(), root_.path());
  EXPECT_THAT(fs::path(folder).filename().string(), StartsWith("qx-diag-crashlogs-"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(panic_log_run, nothing_matching_passes) {
  fake_tool_runner tools;
  tools.on("idevicecrashreport", CRASH_ARGS, {answer::out("").with_effect(downloads({{"Panic-full.ips", DAY}}))});
  const auto result = test_support::run_async(run_panic_log("U1", tools));
  EXPECT_EQ(result.status, TestStatus::pass);
  EXPECT_EQ(result.measured_value, "0");
  EXPECT_EQ(result.raw, (json{{"udid", "U1"}, {"panic_count", 0}, {"window_days", 30}, {"panics", json::array()}}));
  EXPECT_TRUE(leftovers().empty());
}

// What libimobiledevice 1.3.0's idevicecrashreport prints, exiting 0, for a command line with
// "-f", an option it does not have.
const std::string USAGE_1_3_0 =
    "Usage: idevicecrashreport [OPTIONS] DIRECTORY\n\nMove crash reports from device to a local DIRECTORY.\n\n"
    "OPTIONS:\n  -u, --udid UDID\ttarget specific device by UDID\n  -n, --network\t\tconnect to network device\n"
    "  -e, --extract\t\textract raw crash report into separate '.crash' file\n"
    "  -k, --keep\t\tcopy but do not remove crash reports from device\n"
    "  -d, --debug\t\tenable communication debugging\n  -h, --help\t\tprints usage information\n"
    "  -v, --version\t\tprints version information\n\nHomepage:    <https://libimobiledevice.org>\n"
    "Bug Reports: <https://github.com/libimobiledevice/libimobiledevice/issues>\n";

TEST_F(panic_log_run, tool_failures_are_skips_and_leave_no_folder) {
  struct row {
    answer response;
    std::string reason;
  };
  const row rows[] = {
      {answer::err("  ERROR: No device found!\n", 255).with_effect(downloads({{"panic-1", DAY}})),
       "idevicecrashreport: ERROR: No device found!"},
      {answer::err("bad \xff bytes\n").killed_by(SIGTERM), "idevicecrashreport: bad \xef\xbf\xbd bytes"},
      // A tool without "-f" printed its usage and exited 0: it downloaded nothing, so the empty
      // folder is no pass.
      {answer::out(USAGE_1_3_0), "idevicecrashreport: " + USAGE_1_3_0.substr(0, USAGE_1_3_0.size() - 1)},
      {answer::out("", 0, "\nUsage: idevicecrashreport [OPTIONS] DIRECTORY\n"),
       "idevicecrashreport: Usage: idevicecrashreport [OPTIONS] DIRECTORY"},
  };
  for (const auto& r : rows) {
    fake_tool_runner tools;
    tools.on("idevicecrashreport", CRASH_ARGS, {r.response});
    const auto result = test_support::run_async(run_panic_log("U1", tools));
    EXPECT_EQ(result.raw, (json{{"udid", "U1"}, {"reason", r.reason}}));
    EXPECT_EQ(result.status, TestStatus::skip);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(panic_log_run, missing_tool_is_a_skip) {
  fake_tool_runner tools;
  tools.on("idevicecrashreport", CRASH_ARGS, {answer::missing()});
  const auto result = test_support::run_async(run_panic_log("U1", tools));
  EXPECT_EQ(result.status, TestStatus::skip);
  EXPECT_THAT(result.raw.at("reason").get<std::string>(), StartsWith("idevicecrashreport non trovato: "));
  EXPECT_EQ(result.raw.size(), 2u);
  EXPECT_TRUE(leftovers().empty());
}

// A real child through the stand-in, as only a real process shows that the bound kills it.
TEST_F(panic_log_run, hanging_download_is_killed_at_the_bound) {
  standin_env env({{"rules",
                    {standin_rule("idevicecrashreport", {"-u", "U1", "-f", "anic", "--keep", "*"},
                                  {{"files", {{{"name", "panic-1"}, {"age_s", DAY}, {"content", "report panic-1"}}}},
                                   {"files_dir", "--keep"},
                                   {"hang", true}})}}});
  const auto result =
      test_support::run_async(run_panic_log("U1", ios::process_tool_runner(), std::chrono::milliseconds(1500)));
  EXPECT_EQ(result.status, TestStatus::skip);
  EXPECT_EQ(result.raw.at("reason"),
            "idevicecrashreport: timeout dopo 45s — device non raggiungibile o troppi log accumulati");
  EXPECT_TRUE(leftovers().empty());

  // The stand-in would sleep for ever; only the kill ends it.
  const auto folder = keep_folder(env.argv_of("idevicecrashreport"));
  ASSERT_FALSE(folder.empty());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!processes_mentioning(folder).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto survivors = processes_mentioning(folder);
  EXPECT_THAT(survivors, ::testing::IsEmpty());
  for (int pid : survivors) ::kill(pid, SIGKILL);  // don't leave a sleeping stand-in behind
}

TEST_F(panic_log_run, uncreatable_folder_is_an_error_without_a_download) {
  fake_tool_runner tools;
  tools.on("idevicecrashreport", CRASH_ARGS, {answer::out("")});
  write_file(root_ / "plain-file", "x");
  scoped_env tmpdir("TMPDIR", (root_ / "plain-file").string());
  const auto result = test_support::run_async(run_panic_log("U1", tools));
  EXPECT_EQ(result.status, TestStatus::error);
  EXPECT_EQ(result.raw, (json{{"udid", "U1"}, {"error", "Impossibile creare cartella temporanea: Not a directory"}}));
  EXPECT_TRUE(tools.calls_of("idevicecrashreport").empty());
}

}  // namespace
}  // namespace zavrik_agent::tests::panic_log
