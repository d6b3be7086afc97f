#include "ios/device_init/go_ios_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zavrik_agent::ios::device_init {
namespace {

// go-ios 1.2's first line on every call.
const std::string AGENT_WARN =
    R"({"time":"2026-12-16T05:08:43.143014292Z","level":"WARN","msg":"go-ios agent is not running. You might need to start it with 'ios tunnel start' for ios17+. Use ENABLE_GO_IOS_AGENT=user for userspace tunnel or ENABLE_GO_IOS_AGENT=kernel for kernel tunnel for the experimental daemon mode."})";

struct error_case {
  const char* name;
  std::string stderr_text;
  std::string expected;
};

// ctest lists each case by its name, not by the bytes of the row.
void PrintTo(const error_case& c, std::ostream* os) { *os << c.name; }

class go_ios_error_message_test : public ::testing::TestWithParam<error_case> {};

TEST_P(go_ios_error_message_test, message) {
  EXPECT_EQ(go_ios_error_message(GetParam().stderr_text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, go_ios_error_message_test,
    ::testing::Values(
        // What `ios activate --udid X` prints without usbmuxd: the WARN line, then the error.
        error_case{"agent_warn_then_error_with_err_key",
                   AGENT_WARN + "\n" +
                       R"({"time":"2026-12-16T05:08:43.14360041Z","level":"ERROR","msg":"Device not found: abc","err":"dial unix /var/run/usbmuxd: connect: no such file or directory"})" +
                       "\n",
                   "Device not found: abc"},
        error_case{"msg_last_in_its_object",
                   AGENT_WARN + "\n" + R"({"time":"2026-12-16T05:08:44Z","level":"ERROR","msg":"activation failed"})",
                   "activation failed"},
        error_case{"first_error_line_decides",
                   R"({"level":"ERROR","msg":"first","err":"x"})"
                   "\n"
                   R"({"level":"ERROR","msg":"second","err":"y"})",
                   "first"},
        // An error line whose message is not closed yields nothing; the next one decides.
        error_case{"unterminated_message_skipped",
                   R"({"level":"ERROR","msg":"cut off)"
                   "\n"
                   R"({"level":"ERROR","msg":"later"})",
                   "later"},
        error_case{"empty_message_is_returned",
                   R"({"level":"ERROR","msg":"","err":"eof"})", ""},
        // Escapes are not decoded: the text between the markers is shown as it stands.
        error_case{"message_kept_unchanged",
                   R"({"level":"ERROR","msg":"bad \"udid\" value","err":"x"})", R"(bad \"udid\" value)"},
        error_case{"crlf_lines", "noise\r\n" R"({"level":"ERROR","msg":"over crlf"})" "\r\n", "over crlf"},
        // WARN and INFO lines carry "msg" too, but only ERROR lines count.
        error_case{"only_warn_lines_fall_back_to_last_line",
                   AGENT_WARN + "\n" + R"({"level":"INFO","msg":"Using userspace networking"})" + "\n",
                   R"({"level":"INFO","msg":"Using userspace networking"})"},
        error_case{"plain_text_last_line", "usage: ios activate\nunknown flag --bogus\n\n",
                   "unknown flag --bogus"},
        error_case{"single_plain_line", "  panic: runtime error  ", "panic: runtime error"},
        error_case{"empty", "", "errore sconosciuto"},
        error_case{"blank", " \n\t\r\n  ", "errore sconosciuto"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zavrik_agent::ios::device_init
