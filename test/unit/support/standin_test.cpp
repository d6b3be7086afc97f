// The C++ side of the stand-in tools: install, scenario, environment, call log.

#include "support/standin.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <string>

extern char** environ;

namespace zavrik_agent::test_support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct run_result {
  int exit_code = -1;
  std::string out;
};

// Through the shell, so the tool is found on PATH as the agent would find it.
run_result run_shell(const std::string& command) {
  run_result r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = ::getenv(name);
  return v ? v : fallback;
}

TEST(standin_env, runs_a_scripted_tool_from_path_and_logs_its_argv) {
  standin_env env({{"rules",
                    {standin_rule("ideviceinfo", {"-u", "*", "-k", "DeviceName"}, {{"stdout", "Anna\n"}}),
                     standin_rule("ideviceinfo", {"-u", "*"},
                                  {{"stderr", "ERROR: No device found!\n"}, {"exit", 255}})}}});

  run_result named = run_shell("ideviceinfo -u U1 -k DeviceName");
  EXPECT_EQ(named.exit_code, 0);
  EXPECT_EQ(named.out, "Anna\n");
  run_result failing = run_shell("ideviceinfo -u U2 2>/dev/null");
  EXPECT_EQ(failing.exit_code, 255);
  EXPECT_EQ(failing.out, "");

  auto calls = env.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["tool"], "ideviceinfo");
  EXPECT_EQ(calls[0]["argv"], json({"-u", "U1", "-k", "DeviceName"}));
  EXPECT_EQ(calls[0]["rule"], 0);
  EXPECT_TRUE(calls[0]["time"].is_number());
  EXPECT_EQ(env.argv_of("ideviceinfo").at(1), (std::vector<std::string>{"-u", "U2"}));
  EXPECT_TRUE(env.argv_of("ios").empty());
}

TEST(standin_env, absent_tool_cannot_be_started_when_path_holds_only_standins) {
  standin_env env({{"rules", json::array()}, {"absent", {"idevicedevmodectl"}}},
                  standin_options{.only_standins_on_path = true});
  EXPECT_FALSE(fs::exists(env.tools_dir() / "idevicedevmodectl"));
  EXPECT_TRUE(fs::exists(env.tools_dir() / "ideviceinfo"));

  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("idevicedevmodectl"), nullptr};
  int rc = posix_spawnp(&pid, "idevicedevmodectl", nullptr, nullptr, argv, environ);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(rc, ENOENT);
}

TEST(standin_env, new_scenario_restarts_sequences_and_follows_its_absent_list) {
  json seq = {{"rules", {standin_rule("ios", {"devmode", "get", "**"},
                                      {{"sequence", {{{"stdout", "false\n"}}, {{"stdout", "true\n"}}}}})}}};
  standin_env env(seq);
  EXPECT_EQ(run_shell("ios devmode get --udid U").out, "false\n");
  EXPECT_EQ(run_shell("ios devmode get --udid U").out, "true\n");

  json again = seq;
  again["absent"] = {"brew"};
  env.set_scenario(again);
  EXPECT_EQ(run_shell("ios devmode get --udid U").out, "false\n");
  EXPECT_FALSE(fs::exists(env.tools_dir() / "brew"));
  EXPECT_EQ(env.argv_of("ios").size(), 3u);  // the log survives a new scenario
}

TEST(standin_env, restores_the_environment_and_removes_its_folder) {
  const std::string path_before = env_or("PATH", "");
  ::setenv("ZAVRIK_STANDIN_LOG", "/outer/log", 1);
  ::unsetenv("ZAVRIK_STANDIN_SCENARIO");
  fs::path root;
  {
    standin_env env({{"rules", json::array()}});
    root = env.tools_dir().parent_path();
    EXPECT_EQ(env_or("PATH", "").rfind(env.tools_dir().string() + ":", 0), 0u);
    EXPECT_EQ(env_or("ZAVRIK_STANDIN_LOG", ""), env.log_path().string());
  }
  EXPECT_EQ(env_or("PATH", ""), path_before);
  EXPECT_EQ(env_or("ZAVRIK_STANDIN_LOG", ""), "/outer/log");
  EXPECT_EQ(::getenv("ZAVRIK_STANDIN_SCENARIO"), nullptr);
  EXPECT_FALSE(fs::exists(root));
  ::unsetenv("ZAVRIK_STANDIN_LOG");
}

TEST(standin_env, invalid_scenario_is_reported_with_the_standins_message) {
  try {
    standin_env env({{"rules", {standin_rule("ideviceinfo", {"**"}, {{"stdot", "typo"}})}}});
    FAIL() << "an unknown key must be rejected";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("unknown key 'stdot'"), std::string::npos) << e.what();
  }
}

// A folder left without write permission must not survive (moot when run as root).
TEST(temp_dir, removes_nested_content_after_a_move) {
  fs::path kept;
  {
    temp_dir dir("zavrik-temp-dir-test");
    kept = dir.path();
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir.path() / "a" / "b" / "f.txt") << "x";
    fs::permissions(dir / "a", fs::perms::owner_read, fs::perm_options::replace);
    temp_dir moved = std::move(dir);
    EXPECT_EQ(moved.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace zavrik_agent::test_support
