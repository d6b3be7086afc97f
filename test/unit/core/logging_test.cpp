#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace zavrik_agent::core::logging {
namespace {

using level = spdlog::level::level_enum;

struct filter_case {
  std::optional<std::string_view> spec;
  std::vector<std::pair<std::string_view, level>> expected;  // target -> effective level
};

TEST(log_filter, directives_with_the_agents_own_on_top) {
  const filter_case cases[] = {
      // No valid directive: everything at ERROR, the agent at DEBUG.
      {std::nullopt, {{"zavrik_agent", level::debug}, {"zavrik_agent::ws_server", level::debug}, {"hyper", level::err}}},
      {"", {{"zavrik_agent", level::debug}, {"other", level::err}}},
      {" , ,", {{"zavrik_agent", level::debug}, {"other", level::err}}},
      {"loud=shout,=debug,a b", {{"zavrik_agent::ios", level::debug}, {"other", level::err}}},
      // A directive for exactly zavrik_agent is replaced, whatever its level.
      {"zavrik_agent=trace", {{"zavrik_agent", level::debug}, {"zavrik_agent::ios::syscfg", level::debug}}},
      {"zavrik_agent=warn", {{"zavrik_agent", level::debug}, {"zavrik_agent::tests", level::debug}}},
      {"zavrik_agent=off,info", {{"zavrik_agent", level::debug}, {"other", level::info}}},
      {"zavrik_agent", {{"zavrik_agent", level::debug}}},
      // Sub-targets stay, more specific than the agent's own directive.
      {"zavrik_agent::ws_server=trace",
       {{"zavrik_agent::ws_server", level::trace},
        {"zavrik_agent::ws_server::session", level::trace},
        {"zavrik_agent::ios", level::debug},
        {"zavrik_agent", level::debug}}},
      {"warn,zavrik_agent::ios=error",
       {{"zavrik_agent::ios", level::err}, {"zavrik_agent::ios::installer", level::err},
        {"zavrik_agent::tests", level::debug}, {"other", level::warn}}},
      // A bare level applies to every other target.
      {"info", {{"zavrik_agent", level::debug}, {"other", level::info}, {"other::deep", level::info}}},
      {"INFO", {{"other", level::info}}},
      {"Warning", {{"other", level::warn}}},
      {"off", {{"zavrik_agent", level::debug}, {"other", level::off}}},
      {" debug , ,hyper=trace ", {{"hyper", level::trace}, {"hyper::client", level::trace}, {"other", level::debug}}},
      // The longest matching target wins, wherever it stands in the list.
      {"a::b::c=error,a=trace,a::b=warn",
       {{"a", level::trace}, {"a::x", level::trace}, {"a::b", level::warn}, {"a::b::c::d", level::err}}},
      // The last of two bare levels wins.
      {"info,error", {{"other", level::err}}},
  };
  for (const auto& c : cases) {
    auto f = filter::parse(c.spec);
    for (const auto& [target, expected] : c.expected) {
      EXPECT_EQ(f.level_for(target), expected)
          << "SPDLOG_LEVEL=" << (c.spec ? std::string(*c.spec) : "<unset>") << ", target " << target;
    }
    int agent_directives = 0;
    for (const auto& d : f.directives()) agent_directives += d.target == "zavrik_agent";
    EXPECT_EQ(agent_directives, 1);
  }
}

TEST(log_filter, reports_each_invalid_item) {
  std::vector<std::string> invalid;
  auto f = filter::parse("info, loud=shout ,=debug,,a b,zavrik_agent::x=verbose,ok::target", &invalid);
  EXPECT_EQ(invalid, (std::vector<std::string>{"loud=shout", "=debug", "a b", "zavrik_agent::x=verbose"}));
  EXPECT_EQ(f.level_for("ok::target"), level::trace);  // a bare target enables all of it
  EXPECT_EQ(f.level_for("other"), level::info);
}

// What a child process printed after setting up logging from its environment.
struct child_output {
  std::string out, err;
  int status = -1;
};

std::string read_fd(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Logging set-up is process-wide, so each environment gets a forked process of its own.
child_output in_child(std::vector<std::pair<const char*, std::optional<std::string>>> env,
                      const std::function<void()>& body) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  child_output result;
  result.out = read_fd(out[0]);  // the child writes far less than a pipe holds
  result.err = read_fd(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

void log_sample_lines() {
  auto& early = logger("other");  // made before the set-up: it must get the new level too
  init_from_env();
  logger("zavrik_agent::ios").debug("agent debug");
  logger("zavrik_agent::ios").trace("agent trace");
  logger("zavrik_agent::ws_server").trace("server trace");
  early.info("other info");
  logger("other").error("other error");
}

bool has_line(const std::string& out, std::string_view message) {
  return out.find(std::string(message) + "\n") != std::string::npos;
}

TEST(init_from_env, colours_follow_no_color) {
  struct color_case {
    std::optional<std::string> no_color;
    bool colored;
  };
  const color_case cases[] = {
      {std::nullopt, true},
      {"1", false},
      {"yes please", false},
      {"", true},         // empty counts as unset
      {"\xff", true},     // so does a value that is not UTF-8
  };
  for (const auto& c : cases) {
    auto r = in_child({{"NO_COLOR", c.no_color}, {"SPDLOG_LEVEL", std::nullopt}}, log_sample_lines);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    ASSERT_TRUE(has_line(r.out, "other error")) << r.out;
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.colored)
        << "NO_COLOR=" << testing::PrintToString(c.no_color.value_or("<unset>")) << "\n" << r.out;
  }
}

TEST(init_from_env, line_layout_without_colour) {
  auto r = in_child({{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "trace"}}, [] {
    init_from_env();
    logger("zavrik_agent::ws_server").info("WebSocket server in ascolto su ws://127.0.0.1:58211");
    logger("zavrik_agent").warn("w");
    logger("zavrik_agent").error("e");
    logger("x").trace("t");
  });
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z (ERROR| WARN| INFO|DEBUG|TRACE) [a-z_:]+: .*)");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < r.out.size()) {
    auto nl = r.out.find('\n', start);
    lines.push_back(r.out.substr(start, nl - start));
    start = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_TRUE(lines[0].ends_with(" INFO zavrik_agent::ws_server: WebSocket server in ascolto su ws://127.0.0.1:58211"));
  EXPECT_TRUE(lines[1].ends_with(" WARN zavrik_agent: w"));
  EXPECT_TRUE(lines[2].ends_with("ERROR zavrik_agent: e"));
  EXPECT_TRUE(lines[3].ends_with("TRACE x: t"));
}

TEST(init_from_env, filter_from_spdlog_level) {
  struct env_case {
    std::optional<std::string> spec;
    std::vector<const char*> shown, hidden;
  };
  const env_case cases[] = {
      {std::nullopt, {"agent debug", "other error"}, {"agent trace", "server trace", "other info"}},
      {"", {"agent debug", "other error"}, {"other info"}},
      {"info", {"agent debug", "other info", "other error"}, {"agent trace"}},
      {"zavrik_agent=trace", {"agent debug"}, {"agent trace", "server trace"}},
      {"zavrik_agent=warn", {"agent debug"}, {"agent trace"}},
      {"zavrik_agent::ws_server=trace", {"agent debug", "server trace"}, {"agent trace"}},
      {"loud=shout", {"agent debug", "other error"}, {"other info"}},
      {"info\xff", {"agent debug", "other error"}, {"other info"}},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    auto r = in_child({{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", c.spec}}, log_sample_lines);
    std::string label = "SPDLOG_LEVEL=" + testing::PrintToString(c.spec.value_or("<unset>"));
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << label << r.err;
    for (const char* m : c.shown) EXPECT_TRUE(has_line(r.out, m)) << label << ": missing " << m << "\n" << r.out;
    for (const char* m : c.hidden) EXPECT_FALSE(has_line(r.out, m)) << label << ": shows " << m << "\n" << r.out;
  }
  // The invalid directive is named on standard error, and nothing else is.
  auto r = in_child({{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "info,loud=shout"}}, log_sample_lines);
  EXPECT_NE(r.err.find("loud=shout"), std::string::npos) << r.err;
  EXPECT_TRUE(has_line(r.out, "other info"));
  auto clean = in_child({{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "info"}}, log_sample_lines);
  EXPECT_EQ(clean.err, "");
}

TEST(logger, formats_arguments_and_reaches_extra_sinks) {
  test_support::log_capture logs;
  logger("zavrik_agent::core::logging_test").warn("letto {} da {}", 3, "path");
  logger("zavrik_agent::core::logging_test").trace("hidden by the default filter");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, level::warn);
  EXPECT_EQ(lines[0].target, "zavrik_agent::core::logging_test");
  EXPECT_EQ(lines[0].message, "letto 3 da path");
  EXPECT_EQ(&logger("zavrik_agent::core::logging_test"), &logger("zavrik_agent::core::logging_test"));
}

}  // namespace
}  // namespace zavrik_agent::core::logging
