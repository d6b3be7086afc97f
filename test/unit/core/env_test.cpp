#include "core/env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace zavrik_agent::core {
namespace {

using test_support::scoped_env;

// Text needs valid UTF-8; bytes take anything that is set. Neither takes empty for unset.
TEST(env, text_needs_valid_utf8_while_bytes_take_any_value_that_is_set) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> text;
  } cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", ""},
      {"blank", "  ", "  "},
      {"plain", "/Users/qx", "/Users/qx"},
      {"accented", "/Users/Andr\xC3\xA9", "/Users/Andr\xC3\xA9"},
      {"not UTF-8", "/Users/Andr\xE9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scoped_env set("ZAVRIK_ENV_TEST", c.value);
    EXPECT_EQ(env_text("ZAVRIK_ENV_TEST"), c.text);
    EXPECT_EQ(env_bytes("ZAVRIK_ENV_TEST"), c.value);
  }
}

// The name need not be NUL-terminated where it comes from.
TEST(env, reads_the_name_given_by_a_view_into_a_longer_text) {
  scoped_env set("ZAVRIK_ENV_TEST", std::string("yes"));
  scoped_env longer("ZAVRIK_ENV_TEST_LONGER", std::string("no"));
  std::string_view name = std::string_view("ZAVRIK_ENV_TEST_LONGER").substr(0, 15);
  EXPECT_EQ(env_text(name), "yes");
  EXPECT_EQ(env_bytes(name), "yes");
}

}  // namespace
}  // namespace zavrik_agent::core
