#pragma once
// The "panic_log" host test: downloads the phone's panic reports with idevicecrashreport
// into a fresh temporary folder and fails when any of them is younger than 30 days.
// It writes no log line; everything it has to say is in its result.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/outcome.hpp"
#include "ios/tool_runner.hpp"
#include "tests/result.hpp"

namespace zavrik_agent::tests::panic_log {

inline constexpr std::string_view PANIC_LOG_CODE = "panic_log";
inline constexpr std::chrono::seconds CRASH_REPORT_TIMEOUT{45};
inline constexpr std::uint32_t PANIC_WINDOW_DAYS = 30;
inline constexpr std::size_t PANIC_EXCERPT_CHARS = 20000;

struct PanicEntry {
  std::string filename;          // lossy UTF-8 of the file's name
  std::uint64_t modified_unix = 0;  // whole seconds since 1970; 0 for earlier times
  std::string excerpt;           // first PANIC_EXCERPT_CHARS characters; empty for non-UTF-8

  bool operator==(const PanicEntry&) const = default;
};

// {"excerpt", "filename", "modified_unix"}.
void to_json(json& j, const PanicEntry& entry);

// status skip, raw {"udid", "reason"}.
TestResult panic_log_skip_result(std::string_view udid, std::string_view reason);
// status error, raw {"udid", "error"}.
TestResult panic_log_error_result(std::string_view udid, std::string_view error);

// Names of panic reports: "panic-..." and "AppleSEPPanic..." (case matters).
bool is_panic_report_name(std::string_view name);

// The first PANIC_EXCERPT_CHARS characters of `content`; empty when it is not UTF-8.
std::string panic_excerpt(std::string_view content);

// "qx-diag-crashlogs-" and a random version-4 UUID, under `temp_root`.
std::filesystem::path new_download_folder(const std::filesystem::path& temp_root);

// TMPDIR when set, else the system's temporary folder.
std::filesystem::path system_temp_root();

// Blocking: the panic reports at the top level of `folder` modified at or after
// `window_start`, newest first (ties keep listing order). Fails only when the folder
// cannot be listed at all.
core::outcome<std::vector<PanicEntry>> collect_panic_entries(const std::filesystem::path& folder,
                                                            std::chrono::system_clock::time_point window_start);

// The pass/fail result for the entries found (already sorted).
TestResult panic_log_result(std::string_view udid, std::vector<PanicEntry> entries);

// The whole test. `download_limit` bounds idevicecrashreport; only tests shorten it.
awaitable<TestResult> run_panic_log(const std::string& udid, ios::tool_runner& tools);
awaitable<TestResult> run_panic_log(const std::string& udid, ios::tool_runner& tools,
                                    std::chrono::steady_clock::duration download_limit);

}  // namespace zavrik_agent::tests::panic_log
