#include "tests/panic_log/panic_log.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#if defined(__APPLE__)
#include <unistd.h>
#endif

#include <algorithm>
#include <compare>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace zavrik_agent::tests::panic_log {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::seconds PANIC_WINDOW{std::chrono::hours(24) * PANIC_WINDOW_DAYS};

// A file time as the system gives it: whole seconds and nanoseconds, kept apart so that a time
// far in the future (past 2262) does not overflow a nanosecond count.
struct file_time {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;  // 0 to 999,999,999

  auto operator<=>(const file_time&) const = default;
};

file_time modification_time(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  return file_time{static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

file_time to_file_time(std::chrono::system_clock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return file_time{seconds.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()};
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace

void to_json(json& j, const PanicEntry& entry) {
  j = json{{"filename", entry.filename}, {"modified_unix", entry.modified_unix}, {"excerpt", entry.excerpt}};
}

TestResult panic_log_skip_result(std::string_view udid, std::string_view reason) {
  return skip_result(std::string(PANIC_LOG_CODE), udid, std::string(reason));
}

TestResult panic_log_error_result(std::string_view udid, std::string_view error) {
  return error_result(std::string(PANIC_LOG_CODE), udid, std::string(error));
}

bool is_panic_report_name(std::string_view name) {
  return name.starts_with("panic-") || name.starts_with("AppleSEPPanic");
}

std::string panic_excerpt(std::string_view content) {
  if (!core::is_valid_utf8(content)) return {};
  // Valid UTF-8: every character starts with a byte that is not a continuation byte.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if ((static_cast<unsigned char>(content[i]) & 0xC0) != 0x80 && chars++ == PANIC_EXCERPT_CHARS) {
      return std::string(content.substr(0, i));
    }
  }
  return std::string(content);
}

fs::path new_download_folder(const fs::path& temp_root) {
  // random_generator draws from the operating system's entropy source and sets the v4 bits.
  boost::uuids::random_generator generate;
  return temp_root / fmt::format("qx-diag-crashlogs-{}", boost::uuids::to_string(generate()));
}

fs::path system_temp_root() {
  if (auto dir = core::env_bytes("TMPDIR"); dir && !dir->empty()) return fs::path(*dir);
#if defined(__APPLE__)
  char buf[1024];
  if (std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf); n > 0 && n <= sizeof buf) {
    return fs::path(buf);
  }
#endif
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

core::outcome<std::vector<PanicEntry>> collect_panic_entries(const fs::path& folder,
                                                            std::chrono::system_clock::time_point window_start) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return core::fail(fmt::format("Impossibile leggere i log scaricati: {}", ec.message()));

  const file_time window = to_file_time(window_start);
  std::vector<PanicEntry> entries;
  // A failing step of the listing ends it; what was gathered so far still counts.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    std::string name = core::lossy_utf8(path.filename().native());
    if (!is_panic_report_name(name)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const file_time modified = modification_time(st);
    if (modified < window) continue;
    const std::uint64_t modified_unix = modified.seconds < 0 ? 0 : static_cast<std::uint64_t>(modified.seconds);
    const auto content = read_whole_file(path);
    entries.push_back(PanicEntry{std::move(name), modified_unix, content ? panic_excerpt(*content) : std::string()});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PanicEntry& a, const PanicEntry& b) { return a.modified_unix > b.modified_unix; });
  return entries;
}

TestResult panic_log_result(std::string_view udid, std::vector<PanicEntry> entries) {
  TestResult result;
  result.test_code = std::string(PANIC_LOG_CODE);
  result.status = entries.empty() ? TestStatus::pass : TestStatus::fail;
  result.measured_value = std::to_string(entries.size());
  result.expected_value = "0";
  result.raw = json{
      {"udid", udid},
      {"panic_count", entries.size()},
      {"window_days", PANIC_WINDOW_DAYS},
      {"panics", entries},
  };
  return result;
}

namespace {

// A run that printed the tool's usage instead of downloading: libimobiledevice before the
// "-f" option (1.3.0, as Debian 12 ships it) takes the command line for a mistake, prints
// its usage and exits 0. The usage, trimmed; none for any other run.
std::optional<std::string> usage_instead_of_download(const core::ToolOutput& out) {
  for (const std::string& stream : {out.stdout_text(), out.stderr_text()}) {
    const auto text = core::trim(stream);
    if (text.starts_with("Usage:")) return std::string(text);
  }
  return std::nullopt;
}

// Steps between creating the download folder and removing it.
awaitable<TestResult> download_and_collect(const std::string& udid, const fs::path& folder, ios::tool_runner& tools,
                                           std::chrono::steady_clock::duration download_limit) {
  std::vector<std::string> args{"-u", udid, "-f", "anic", "--keep", core::lossy_utf8(folder.native())};
  // Killed when the bound elapses: a hanging download must not outlive the test.
  auto run = co_await tools.run_for(download_limit, "idevicecrashreport", std::move(args),
                                    core::run_options{.kill_on_abandon = true});
  if (!run) {
    co_return panic_log_skip_result(
        udid, fmt::format("idevicecrashreport: timeout dopo {}s — device non raggiungibile o troppi log accumulati",
                          CRASH_REPORT_TIMEOUT.count()));
  }
  if (!*run) co_return panic_log_skip_result(udid, fmt::format("idevicecrashreport non trovato: {}", run->error()));
  if (!(*run)->success()) {
    const std::string stderr_text = (*run)->stderr_text();
    co_return panic_log_skip_result(udid, fmt::format("idevicecrashreport: {}", core::trim(stderr_text)));
  }
  // Nothing was asked of the phone: an empty folder here says nothing about its panics.
  if (auto usage = usage_instead_of_download(**run)) {
    co_return panic_log_skip_result(udid, fmt::format("idevicecrashreport: {}", *usage));
  }
  const auto window_start = std::chrono::system_clock::now() - PANIC_WINDOW;
  auto entries =
      co_await core::run_blocking([folder, window_start] { return collect_panic_entries(folder, window_start); });
  if (!entries) co_return panic_log_error_result(udid, entries.error());
  co_return panic_log_result(udid, std::move(*entries));
}

}  // namespace

awaitable<TestResult> run_panic_log(const std::string& udid, ios::tool_runner& tools) {
  return run_panic_log(udid, tools, CRASH_REPORT_TIMEOUT);
}

awaitable<TestResult> run_panic_log(const std::string& udid, ios::tool_runner& tools,
                                    std::chrono::steady_clock::duration download_limit) {
  const fs::path folder = new_download_folder(system_temp_root());
  auto created = co_await core::run_blocking([folder]() -> std::error_code {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec;
  });
  if (created) {
    co_return panic_log_error_result(udid, fmt::format("Impossibile creare cartella temporanea: {}", created.message()));
  }

  TestResult result = co_await download_and_collect(udid, folder, tools, download_limit);

  co_await core::run_blocking([folder] {
    std::error_code ec;
    fs::remove_all(folder, ec);  // a leftover temporary folder is not worth failing the test
    return 0;
  });
  co_return result;
}

}  // namespace zavrik_agent::tests::panic_log
