// The session fed frames directly, its replies read off the connection's queue.

#include "ws_server/session.hpp"

#include <gtest/gtest.h>

#include "support/wait_helpers.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/session_rig.hpp"
#include "ws_server/commands/command.hpp"

namespace zavrik_agent::ws_server {
namespace {

using core::json;
using test_support::run_async;
using test_support::session_rig;

// Before authentication, a ping, an array, the wrong-case "AUTH" and a bare string are each
// ignored: the session continues (feed returns true) and sends nothing. An auth frame whose token
// is not a string (42) ends the session with auth_error invalid_token.
TEST(session, before_auth_only_auth_counts_and_a_bad_token_ends_the_session) {
  run_async([]() -> awaitable<void> {
    session_rig rig(co_await asio::this_coro::executor);
    for (const json& f : {json{{"type", "ping"}}, json::array({1, 2}), json{{"type", "AUTH"}}, json("auth")}) {
      EXPECT_TRUE(co_await rig.feed(f));
    }
    EXPECT_EQ(co_await rig.drain(), std::vector<json>{});
    EXPECT_FALSE(co_await rig.feed(json{{"type", "auth"}, {"token", 42}}));
    EXPECT_EQ(co_await rig.drain(), (std::vector<json>{{{"type", "auth_error"}, {"reason", "invalid_token"}}}));
  }());
}

// Once authenticated, each frame must produce exactly the listed replies. A second auth, the
// wrong-case "Ping" and an array (empty type) are unknown commands. A missing, non-string or empty
// udid gets that command's own error. set_wifi_network with an empty ssid replies nothing.
// install_app without master_uuid answers with install_error, echoing the device_udid it was
// given.
TEST(session, dispatch_answers_and_refusals) {
  struct row {
    json frame;
    std::vector<json> replies;
  };
  const std::vector<row> rows = {
      {{{"type", "ping"}}, {{{"type", "pong"}}}},
      {{{"type", "auth"}, {"token", "x"}}, {{{"type", "error"}, {"reason", "unknown command: auth"}}}},
      {json::array(), {{{"type", "error"}, {"reason", "unknown command: "}}}},
      {{{"type", "Ping"}}, {{{"type", "error"}, {"reason", "unknown command: Ping"}}}},
      {{{"type", "run_test"}, {"udid", "U"}}, {{{"type", "error"}, {"reason", "run_test richiede 'udid' e 'test_code'"}}}},
      {{{"type", "initialize_device"}}, {{{"type", "error"}, {"reason", "initialize_device richiede 'udid'"}}}},
      {{{"type", "erase_device"}, {"udid", 7}}, {{{"type", "error"}, {"reason", "erase_device richiede 'udid'"}}}},
      {{{"type", "enable_dev_mode"}, {"udid", ""}}, {{{"type", "error"}, {"reason", "enable_dev_mode richiede 'udid'"}}}},
      {{{"type", "connect_wifi"}}, {{{"type", "error"}, {"reason", "connect_wifi richiede 'udid'"}}}},
      {{{"type", "set_wifi_network"}, {"ssid", ""}}, {}},
      {{{"type", "install_app"}, {"device_udid", "U"}, {"bundle_id", "b"}, {"certificate", "c"}},
       {{{"type", "install_error"},
         {"udid", "U"},
         {"error", "install_app requires 'device_udid', 'master_uuid', 'bundle_id', and 'certificate'"}}}},
  };
  run_async([&]() -> awaitable<void> {
    session_rig rig(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await rig.authenticate());
    for (const auto& r : rows) {
      EXPECT_TRUE(co_await rig.feed(r.frame));
      EXPECT_EQ(co_await rig.drain(), r.replies) << r.frame.dump();
    }
  }());
}

// A type of megabytes goes back whole in its "error" frame, and into the log as its first
// kilobyte and its length: writing it all would hold the console, and everything that logs.
TEST(session, a_huge_unknown_type_is_answered_whole_and_logged_in_part) {
  run_async([]() -> awaitable<void> {
    session_rig rig(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await rig.authenticate());
    test_support::log_capture logs;
    // 2u << 20 is 2097152 bytes, the length the log line must report.
    const std::string type(2u << 20, 't');
    EXPECT_TRUE(co_await rig.feed(json{{"type", type}}));
    const auto replies = co_await rig.drain();
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print both megabyte strings.
    EXPECT_TRUE(replies == (std::vector<json>{{{"type", "error"}, {"reason", "unknown command: " + type}}}));
    const auto warnings = logs.messages(spdlog::level::warn, "zavrik_agent::ws_server");
    // The assert stops the test before warnings[0] is read from an empty vector.
    CO_ASSERT_TRUE(warnings.size() == 1u);
    // The logged form is the first 1024 characters, a three-byte marker, then the full length in
    // parentheses.
    EXPECT_EQ(warnings[0], "Comando sconosciuto: " + std::string(1024, 't') + "\xe2\x80\xa6 (2097152 byte)");
  }());
}

TEST(command_table, every_dashboard_command_has_one_row) {
  // Each dashboard command must resolve to a row in commands::find_command.
  for (const char* type : {"list_devices", "run_test", "initialize_device", "erase_device", "enable_dev_mode",
                           "connect_wifi", "list_known_networks", "set_wifi_network", "ping", "install_app"}) {
    EXPECT_NE(commands::find_command(type), nullptr) << type;
  }
  // "auth" and the empty type have no row, so after authentication both fall through to "unknown
  // command".
  EXPECT_EQ(commands::find_command("auth"), nullptr);
  EXPECT_EQ(commands::find_command(""), nullptr);
}

}  // namespace
}  // namespace zavrik_agent::ws_server
