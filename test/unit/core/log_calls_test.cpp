// Every log call in src/ passes outside text (a dashboard's, a phone's, a tool's, the app's, the
// backend's) through core::log_safe, which escapes what could forge a line or drive a terminal
// and bounds its length. The calls are read from the sources, so a new one is checked the day
// it is written, whichever test drives it or none: each argument must be a literal, a
// log_safe(…), or one of the reviewed own texts and numbers below, with the reason it is safe.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zavrik_agent::core {
namespace {

// One log call as the scan finds it, with its arguments split at commas that sit outside any
// bracket or literal.
struct log_call {
  // One-based line of the '.' that begins the call. It matches the file because comments are
  // blanked with their line breaks kept.
  int line = 0;
  std::vector<std::string> args;  // the format first, each with its white space collapsed
};

// The length of the literal at `i` (a string, a character or a raw string), or 0 for none.
std::size_t literal_length(const std::string& s, std::size_t i) {
  // Lets an R count as a raw-string prefix only when no identifier character comes before it.
  const auto identifier = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (s[i] == 'R' && i + 1 < s.size() && s[i + 1] == '"' && (i == 0 || !identifier(s[i - 1]))) {
    // The delimiter is the text between R" and '(', so R"src( is closed only by )src" and a )"
    // inside the literal does not end it.
    const std::size_t open = s.find('(', i + 2);
    // With no '(' the literal is taken to run to the end of the source.
    if (open == std::string::npos) return s.size() - i;
    const std::string end = ")" + s.substr(i + 2, open - i - 2) + "\"";
    const std::size_t close = s.find(end, open);
    return (close == std::string::npos ? s.size() : close + end.size()) - i;
  }
  if (s[i] != '"' && s[i] != '\'') return 0;
  // A quote right after a hex digit is a digit separator, as in 1'000 or 0xFF'FF, not the start of
  // a character literal.
  if (s[i] == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1]))) return 0;  // 1'000
  std::size_t j = i + 1;
  while (j < s.size() && s[j] != s[i]) j += s[j] == '\\' ? 2 : 1;
  // The length includes the closing quote. An unterminated literal is clamped to the end of the
  // source.
  return std::min(j + 1, s.size()) - i;
}

// The source with its comments blanked out (line breaks kept), literals untouched.
std::string without_comments(const std::string& s) {
  // Comments are blanked rather than removed, so offsets and line numbers stay those of the file.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = literal_length(s, i)) {
      out.append(s, i, n);
      i += n;
    } else if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') out += ' ', ++i;
    } else if (s.compare(i, 2, "/*") == 0) {
      // An unclosed block comment blanks everything to the end: npos is clamped to size - 2, and
      // adding 2 gives size.
      const std::size_t end = std::min(s.find("*/", i + 2), s.size() - 2) + 2;
      for (; i < end; ++i) out += s[i] == '\n' ? '\n' : ' ';
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Splits on white space and rejoins with single spaces. An argument wrapped over lines, such as "a
// +\n  b", becomes "a + b", so it can match an own_texts entry written on one line.
std::string collapsed(const std::string& text) {
  std::istringstream words(text);
  std::string out, word;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Every `.level(` call with arguments, spdlog's levels.
std::vector<log_call> log_calls(const std::string& source) {
  // Matched as method names after a '.', whatever the object is, so any ".warn(" counts as a log
  // call.
  static const std::set<std::string> levels = {"trace", "debug", "info", "warn", "error", "critical"};
  const std::string s = without_comments(source);
  std::vector<log_call> calls;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Literals are skipped whole, so a call written inside a string or raw literal is never read
    // as code.
    if (std::size_t n = literal_length(s, i)) {
      i += n - 1;
      continue;
    }
    if (s[i] != '.') continue;
    // White space may separate the '.', the name and the '(', as in a chained call that starts on
    // a new line.
    std::size_t j = i + 1;
    while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    std::size_t name_end = j;
    while (name_end < s.size() && std::isalpha(static_cast<unsigned char>(s[name_end]))) ++name_end;
    std::size_t open = name_end;
    while (open < s.size() && std::isspace(static_cast<unsigned char>(s[open]))) ++open;
    if (open >= s.size() || s[open] != '(' || !levels.count(s.substr(j, name_end - j))) continue;
    log_call call;
    call.line = 1 + static_cast<int>(std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(i), '\n'));
    std::string arg;
    // Counts nesting over all three bracket kinds, so the commas in f(x, y), a list or a brace
    // initialiser do not split an argument.
    int depth = 0;
    std::size_t k = open + 1;
    for (; k < s.size(); ++k) {
      // Literals are appended whole, so a comma or parenthesis inside "x, y" does not split or
      // close the call.
      if (std::size_t n = literal_length(s, k)) {
        arg.append(s, k, n);
        k += n - 1;
        continue;
      }
      const char c = s[k];
      if (c == ')' && depth == 0) break;
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      if (c == ',' && depth == 0) {
        call.args.push_back(collapsed(arg));
        arg.clear();
      } else {
        arg += c;
      }
    }
    // The argument before the closing parenthesis has no comma after it, so it is pushed here.
    call.args.push_back(collapsed(arg));
    // A call with empty parentheses, such as done.error(), yields one empty argument and is
    // dropped, since it writes nothing to a log.
    if (!(call.args.size() == 1 && call.args[0].empty())) calls.push_back(std::move(call));
    // The scan resumes after the call's closing parenthesis, so its arguments are not searched
    // again for calls.
    i = k;
  }
  return calls;
}

// A number, or string literals one after another.
bool is_literal(const std::string& arg) {
  if (arg.empty()) return false;
  // A number begins with a digit and may hold letters, points and separators, as in 1'000, 0x1F or
  // 1.5f.
  if (std::isdigit(static_cast<unsigned char>(arg.front()))) {
    return std::all_of(arg.begin(), arg.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '\'';
    });
  }
  // Otherwise only string or raw literals separated by spaces are accepted, as adjacent literals
  // that the compiler joins.
  for (std::size_t i = 0; i < arg.size();) {
    if (arg[i] == ' ') {
      ++i;
    } else if (arg[i] == '"' || arg.compare(i, 2, "R\"") == 0) {
      i += literal_length(arg, i);
    } else {
      return false;
    }
  }
  return true;
}

// log_safe(…) around the whole argument.
bool is_escaped(const std::string& arg) {
  for (const char* prefix : {"core::log_safe(", "log_safe("}) {
    // log_safe must be the first thing in the argument and the argument must end with ')'.
    // "core::log_safe(a) + b" fails here because it ends in 'b'.
    if (!arg.starts_with(prefix) || arg.back() != ')') continue;
    int depth = 0;
    // Starts at the prefix's own '(' so depth reaches 1 at once. For "log_safe(c)(d)" depth falls
    // to 0 at the first ')', which is not the last character, so the result is false.
    for (std::size_t k = std::string_view(prefix).size() - 1; k < arg.size(); ++k) {
      if (std::size_t n = literal_length(arg, k)) {
        k += n - 1;
        continue;
      }
      if (arg[k] == '(') ++depth;
      if (arg[k] == ')' && --depth == 0) return k + 1 == arg.size();
    }
  }
  return false;
}

// What a call's arguments carry that is neither a literal nor escaped.
std::vector<std::string> unchecked_args(const log_call& call) {
  std::vector<std::string> out;
  // The format must itself be a literal; wrapping it in log_safe does not pass. It is reported
  // with a "format " prefix so it cannot be confused with an argument of the same text.
  if (!is_literal(call.args[0])) out.push_back("format " + call.args[0]);
  for (std::size_t i = 1; i < call.args.size(); ++i) {
    if (!is_literal(call.args[i]) && !is_escaped(call.args[i])) out.push_back(call.args[i]);
  }
  return out;
}

// The arguments reviewed as the agent's own text or a number, by file under src/.
struct reviewed {
  // A path relative to src/ with '/' separators, compared with the scanned file's generic path.
  const char* file;
  // Compared exactly with the collapsed argument text, so a change in spacing or qualification no
  // longer matches.
  const char* arg;
  const char* why;
};
// Each (file, arg) pair becomes one map key; an identical pair listed twice would share that key.
const reviewed own_texts[] = {
    {"app/setup.cpp", "served.error()", "the listener's system error"},
    {"app/setup.cpp", "WS_PORT", "a number"},
    {"app/startup.cpp", "*pid", "a number"},
    {"app/startup.cpp", "pid", "a number"},
    {"app/agent.cpp", "STOP_TASKS_LIMIT.count()", "a number"},
    {"app/startup.cpp", "static_cast<unsigned long long>(was)", "a number"},
    {"app/startup.cpp", "static_cast<unsigned long long>(target)", "a number"},
    {"app/startup.cpp", "std::strerror(err)", "a system error"},
    {"app/tunnel_supervisor.cpp", "run.error()", "a tool that could not start: the runner's text"},
    {"app/tunnel_supervisor.cpp", "optional_code_text(run->code())", "an exit code"},
    {"app/tunnel_supervisor.cpp", "restart_delay_seconds", "a number"},
    {"core/process.cpp", "call", "the name of a system call"},
    {"core/process.cpp", "std::system_category().message(rc)", "a system error"},
    {"core/task.cpp", "name", "a task's name, a literal at every spawn"},
    {"host_wifi/host_wifi.cpp", "std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()", "a number"},
    {"ios/companion/link.cpp", "attempt", "a number"},
    {"ios/companion/link.cpp", "os_error_text(ec)", "a system error"},
    {"ios/companion/link.cpp", "address", "the loopback address and port the agent chose"},
    {"ios/device_init/device_init.cpp", "joined.error()", "a tool that could not start: the runner's text"},
    {"ios/lockdown/macos/devmode.cpp", "out.status_text()", "an exit status"},
    {"ios/lockdown/macos/facts.cpp", "run.error()", "a tool that could not start: the runner's text"},
    {"ios/lockdown/macos/listing.cpp", "run.error()", "a tool that could not start: the runner's text"},
    {"ios/lockdown/macos/listing.cpp", "devices.size()", "a number"},
    {"ios/lockdown/macos/wrappers.cpp", "run.error()", "a tool that could not start: the runner's text"},
    {"ios/setup/setup.cpp", "ran.error()", "a tool that could not start: the runner's text"},
    {"ios/syscfg/syscfg.cpp", "ssl", "a boolean"},
    {"ios/syscfg/syscfg.cpp", "DIAGNOSTICS_RELAY_SERVICE", "a constant"},
    {"ios/syscfg/syscfg.cpp", "swap_port(port)", "a number"},
    {"ios/syscfg/syscfg.cpp", "*raw_port", "a number"},
    {"ios/syscfg/syscfg.cpp", "*device_id", "a number"},
    {"tests/component_check/component_check.cpp", "to_string(*phone)", "a pair of numbers"},
    {"tests/component_check/component_check.cpp", "syscfg->entries.size()", "a number"},
    {"tests/component_check/dating.cpp", "to_string(*date)", "a pair of numbers"},
    {"tests/component_check/dating.cpp", "to_string(production_date{phone_year, phone_week})", "a pair of numbers"},
    {"tests/component_check/dating.cpp", "result.replaced", "a boolean"},
    {"tests/result.cpp", "sent.error()", "the channel's own closed text"},
    {"tests/runner.cpp", "wire_name(result.status)", "one of four fixed words"},
    {"ws_server/phone_tasks/auto_pairing.cpp", "failures", "a number"},
    {"ws_server/phone_tasks/auto_pairing.cpp", "max_failures", "a number"},
    {"ws_server/server.cpp", "address", "the listen address"},
    {"ws_server/server.cpp", "aec.message()", "a system error"},
    {"ws_server/server.cpp", "accept_retry_pause.count()", "a number"},
    {"ws_server/server.cpp", "peer.address().to_string()", "an IPv4 address"},
    {"ws_server/server.cpp", "peer.port()", "a number"},
    {"ws_server/session.cpp", "opened.error()", "the handshake's failure: Beast's or the origin rule's own text"},
    {"ws_server/session.cpp", "ec.message()", "a read error's text"},
    {"ws_server/writer.cpp", "ec.message()", "a write error's text"},
    {"ws_server/writer.cpp", "peer.address().to_string()", "an IPv4 address"},
    {"ws_server/writer.cpp", "peer.port()", "a number"},
    {"ws_server/writer.cpp", "bound.count()", "a number"},
};

// The source mixes calls in a line comment, a block comment and a raw literal with real ones. Only
// four calls survive: the co_return line's .error() has no arguments and is dropped.
TEST(log_calls, the_scan_reads_calls_as_the_compiler_does) {
  const std::string source = R"src(
    // log().warn("in a comment {}", outside);
    /* log().warn("in a block {}", outside); */
    auto t = R"(log().warn("in a raw literal {}", outside))";
    if (!done) co_return done.error();
    log().debug("Component check [{}]: serial={}", label,
                core::log_safe(serial));
    core::logger(LOG_TARGET)
        .warn("a, (b) {} {} {}", core::log_safe(f(x, y)), 1'000, "x, y");
    log().info(text);
    log().error("{} {}", core::log_safe(a) + b, log_safe(c)(d));
  )src";
  const auto calls = log_calls(source);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].line, 6);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{R"("Component check [{}]: serial={}")", "label", "core::log_safe(serial)"}));
  EXPECT_EQ(unchecked_args(calls[0]), std::vector<std::string>{"label"});
  // The format, log_safe(f(x, y)), 1'000 and "x, y" make four: the commas inside the parentheses
  // and inside the string do not split.
  EXPECT_EQ(calls[1].args.size(), 4u);
  EXPECT_EQ(unchecked_args(calls[1]), std::vector<std::string>{});
  EXPECT_EQ(unchecked_args(calls[2]), std::vector<std::string>{"format text"});
  // log_safe must wrap the whole argument.
  EXPECT_EQ(unchecked_args(calls[3]), (std::vector<std::string>{"core::log_safe(a) + b", "log_safe(c)(d)"}));
}

TEST(log_calls, every_argument_outside_text_could_reach_is_escaped) {
  // ZAVRIK_SOURCE_DIR comes from outside this file; the scan reads the real sources, not a test
  // copy.
  const std::filesystem::path src = std::filesystem::path(ZAVRIK_SOURCE_DIR) / "src";
  // The flag records whether any call used the entry, so stale entries can be reported at the end.
  std::map<std::pair<std::string, std::string>, bool> allowed;  // seen yet
  for (const auto& r : own_texts) allowed[{r.file, r.arg}] = false;
  std::size_t calls_seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    // The generic string uses '/' on every platform, so it matches the own_texts paths.
    const std::string file = entry.path().lexically_relative(src).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (const auto& call : log_calls(text.str())) {
      ++calls_seen;
      for (const auto& arg : unchecked_args(call)) {
        // An allowed argument passes in any call of its file, on any line and any number of times.
        auto it = allowed.find({file, arg});
        if (it != allowed.end()) {
          it->second = true;
          continue;
        }
        ADD_FAILURE() << file << ":" << call.line << ": " << arg
                      << " goes into a log line unescaped: wrap it in core::log_safe, or, if it can never carry "
                         "outside text, name it in own_texts with the reason";
      }
    }
  }
  // The floor catches a scan that finds next to nothing, from a wrong directory or a broken
  // parser, and would otherwise pass with no failures.
  EXPECT_GE(calls_seen, 80u) << "the scan found too few log calls to be reading the sources";
  // Entries no call uses any more fail the test, so own_texts has to follow the code as it
  // changes.
  for (const auto& [key, seen] : allowed) {
    EXPECT_TRUE(seen) << key.first << ": " << key.second << " is in own_texts but no log call has it any more";
  }
}

}  // namespace
}  // namespace zavrik_agent::core
