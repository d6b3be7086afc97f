#include "app/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/startup.hpp"

namespace zavrik_agent {
namespace {

const std::vector<std::string> defaults = {"http://localhost:5173", "http://127.0.0.1:5173", "http://localhost:4173",
                                           "http://127.0.0.1:4173"};

TEST(allowed_origins, defaults_then_trimmed_non_empty_pieces_in_order) {
  struct row {
    std::optional<std::string> env;
    std::vector<std::string> extra;
  } rows[] = {
      {std::nullopt, {}},
      {"", {}},
      {" , ,, ", {}},
      {"  https://a.example , ,,https://b.example:8443  ", {"https://a.example", "https://b.example:8443"}},
      {"https://a.example/", {"https://a.example/"}},
      {"http://localhost:5173", {"http://localhost:5173"}},  // duplicates stay
      {"HTTP://X", {"HTTP://X"}},
  };
  for (const auto& r : rows) {
    auto expected = defaults;
    expected.insert(expected.end(), r.extra.begin(), r.extra.end());
    std::optional<std::string_view> env;
    if (r.env) env = *r.env;
    EXPECT_EQ(build_allowed_origins(env), expected) << (r.env ? *r.env : "<unset>");
  }
}

TEST(backend_base_url, set_value_is_taken_unchanged) {
  EXPECT_EQ(choose_backend_base_url(std::nullopt), DEFAULT_BACKEND_BASE_URL);
  EXPECT_EQ(choose_backend_base_url(""), "");
  EXPECT_EQ(choose_backend_base_url("   "), "   ");
  EXPECT_EQ(choose_backend_base_url("https://b.example/"), "https://b.example/");
  EXPECT_TRUE(std::string_view(DEFAULT_BACKEND_BASE_URL).starts_with("https://"));
  EXPECT_FALSE(std::string_view(DEFAULT_BACKEND_BASE_URL).ends_with("/"));
}

TEST(upgrade_deadline, the_test_knob_only_shortens_it) {
  using std::chrono::milliseconds;
  const std::pair<std::optional<std::string_view>, milliseconds> cases[] = {
      {std::nullopt, milliseconds(30000)}, {"", milliseconds(30000)},      {"500", milliseconds(500)},
      {"1", milliseconds(1)},              {"30000", milliseconds(30000)}, {"30001", milliseconds(30000)},
      {"0", milliseconds(30000)},          {"-5", milliseconds(30000)},    {" 500", milliseconds(30000)},
      {"5s", milliseconds(30000)},         {"99999999999", milliseconds(30000)},
  };
  for (const auto& [knob, deadline] : cases) {
    EXPECT_EQ(choose_upgrade_deadline(knob), deadline) << (knob ? *knob : "(unset)");
    // The slow-consumer bound has the same default and the same rule.
    EXPECT_EQ(choose_slow_consumer_bound(knob), deadline) << (knob ? *knob : "(unset)");
  }
}

TEST(pid_file, parses_trimmed_unsigned_decimal) {
  struct row {
    const char* text;
    std::optional<std::uint32_t> pid;
  } rows[] = {
      {"1234", 1234},      {"  1234 \n", 1234}, {"+77", 77}, {"-1234", std::nullopt}, {"", std::nullopt},
      {"12ab", std::nullopt}, {"4294967296", std::nullopt}, {"4294967295", 4294967295u}, {"1 2", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_pid_text(r.text), r.pid) << r.text;
}

TEST(pid_file, lives_in_tmpdir_under_the_process_name) {
  const char* old = getenv("TMPDIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TMPDIR", "/some/where", 1);
  EXPECT_EQ(pid_file_path(), std::filesystem::path("/some/where/zavrik-agent.pid"));
  setenv("TMPDIR", "/t\xff\xfe", 1);  // a folder name need not be UTF-8
  EXPECT_EQ(pid_file_path(), std::filesystem::path("/t\xff\xfe/zavrik-agent.pid"));
  unsetenv("TMPDIR");
  EXPECT_EQ(pid_file_path().filename(), "zavrik-agent.pid");
  if (saved) setenv("TMPDIR", saved->c_str(), 1);
}

TEST(secret, blank_or_missing_is_refused_otherwise_kept_as_set) {
  const char* old = getenv("AGENT_JWT_SECRET");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  unsetenv("AGENT_JWT_SECRET");
  EXPECT_FALSE(read_jwt_secret());
  setenv("AGENT_JWT_SECRET", "", 1);
  EXPECT_FALSE(read_jwt_secret());
  setenv("AGENT_JWT_SECRET", " \t\n ", 1);
  EXPECT_FALSE(read_jwt_secret());
  setenv("AGENT_JWT_SECRET", "\xff\xfe", 1);
  EXPECT_FALSE(read_jwt_secret());
  setenv("AGENT_JWT_SECRET", "  s3 cret ", 1);
  EXPECT_EQ(read_jwt_secret(), "  s3 cret ");
  if (saved) setenv("AGENT_JWT_SECRET", saved->c_str(), 1); else unsetenv("AGENT_JWT_SECRET");
}

}  // namespace
}  // namespace zavrik_agent
