#include "ios/companion/exchange.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "ios/companion/log_target.hpp"

namespace zavrik_agent::ios::companion {
namespace {

using namespace asio::experimental::awaitable_operators;

spdlog::logger& log() { return core::logger(companion::LOG_TARGET); }

constexpr std::string_view not_connected = "CompanionClient: not connected";

bool connected(const CompanionClient& client) { return client.reader && client.writer; }

awaitable<core::outcome<void>> send_line(CompanionClient& client, const OutMsg& msg) {
  auto text = serialize_out_msg(msg);
  if (!text) co_return text.take_failure();
  co_return co_await client.writer->write_all(std::move(*text) + "\n");
}

}  // namespace

awaitable<core::outcome<InMsg>> read_message(CompanionClient& client, std::chrono::steady_clock::duration limit,
                                             const std::string& timed_out) {
  while (true) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto got = co_await (client.reader->read_line() || timer.async_wait(use_awaitable));
    if (got.index() == 1) co_return core::fail(timed_out);
    auto& read = std::get<0>(got);
    if (auto* line = std::get_if<line_read::line>(&read.value)) {
      auto trimmed = core::trim(line->text);
      if (trimmed.empty()) continue;  // a fresh time-out for the next line
      auto msg = deserialize_in_msg(trimmed);
      if (!msg) co_return core::fail(fmt::format("Malformed companion message: {}", trimmed));
      co_return std::move(*msg);
    }
    if (std::holds_alternative<line_read::too_long>(read.value)) {
      // The line itself is not quoted: it may be a megabyte of anything.
      co_return core::fail(fmt::format("Malformed companion message: line longer than {} bytes", MAX_LINE_BYTES));
    }
    if (std::holds_alternative<line_read::end_of_stream>(read.value)) {
      co_return core::fail("Companion closed the connection");
    }
    co_return core::fail(std::get<line_read::failed>(read.value).text);
  }
}

awaitable<core::outcome<CompanionTestOutcome>> run_test_exchange(CompanionClient& client, const std::string& test_code,
                                                                 std::uint32_t timeout,
                                                                 std::optional<std::uint32_t> position,
                                                                 std::optional<std::uint32_t> total,
                                                                 const std::function<void(double)>& on_progress,
                                                                 exchange_timing timing) {
  if (!connected(client)) co_return core::fail(std::string(not_connected));
  OutMsg out{.type = "run_test", .test_code = test_code, .timeout = timeout, .position = position, .total = total};
  if (auto sent = co_await send_line(client, out); !sent) co_return sent.take_failure();
  // Formed in 64 bits: the largest 32-bit timeout plus the grace does not wrap.
  const auto limit = std::chrono::seconds(static_cast<std::int64_t>(timeout)) + timing.test_reply_grace;
  const std::string timed_out = fmt::format("Companion test '{}' timed out", test_code);
  while (true) {
    auto msg = co_await read_message(client, limit, timed_out);
    if (!msg) co_return msg.take_failure();
    if (msg->type == "test_progress") {
      if (msg->progress) on_progress(*msg->progress);
    } else if (msg->type == "test_result") {
      co_return CompanionTestOutcome{msg->test_code.value_or(""), msg->status.value_or("skip"),
                                     msg->raw.value_or(std::map<std::string, std::string>{})};
    } else {
      log().debug("Unknown companion message type: {}", core::log_safe(msg->type));
    }
  }
}

awaitable<core::outcome<wifi_apply_outcome>> apply_wifi_exchange(CompanionClient& client, const std::string& ssid,
                                                                 const std::string& password,
                                                                 exchange_timing timing) {
  if (!connected(client)) co_return core::fail(std::string(not_connected));
  OutMsg out{.type = "apply_wifi", .ssid = ssid, .password = password};
  if (auto sent = co_await send_line(client, out); !sent) co_return sent.take_failure();
  while (true) {
    auto msg = co_await read_message(client, timing.apply_wifi_read, "apply_wifi timed out");
    if (!msg) co_return msg.take_failure();
    if (msg->type != "wifi_apply_result") continue;
    wifi_apply_outcome outcome;
    outcome.applied = msg->status == "applied";
    if (msg->raw) {
      if (auto it = msg->raw->find("reason"); it != msg->raw->end()) outcome.reason = it->second;
    }
    co_return outcome;
  }
}

awaitable<core::outcome<bool>> wifi_status_exchange(CompanionClient& client, exchange_timing timing) {
  if (!connected(client)) co_return core::fail(std::string(not_connected));
  if (auto sent = co_await send_line(client, OutMsg{.type = "wifi_status_query"}); !sent) co_return sent.take_failure();
  while (true) {
    auto msg = co_await read_message(client, timing.wifi_status_read, "wifi_status_query timed out");
    if (!msg) co_return msg.take_failure();
    if (msg->type != "wifi_status") continue;
    if (!msg->raw) co_return false;
    auto it = msg->raw->find("connected");
    co_return it != msg->raw->end() && it->second == "true";
  }
}

}  // namespace zavrik_agent::ios::companion
