// Opening a link through the fake tool runner, against a local listener standing in for iproxy's port.

#include "ios/companion/link.hpp"

#include <gtest/gtest.h>

#include "support/wait_helpers.hpp"
#include "core/task.hpp"
#include "support/async.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/log_capture.hpp"

namespace zavrik_agent::ios::companion {
namespace {

using namespace std::chrono_literals;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::run_async;

// All three pauses of companion_connect are cut to 1 ms so the launch wait, the iproxy wait and
// the retry gap do not slow the tests; any field not named keeps its default.
const connect_timing fast{.after_launch = 1ms, .after_iproxy = 1ms, .between_attempts = 1ms};
// Logger name the captured messages are filtered by, so only the companion module's lines are
// compared.
constexpr const char* target = "zavrik_agent::ios::companion";

// The slot's three link fields, as a phone's slot holds them.
struct slot_parts {
  // The mutexes are bound to the test's executor, and generation starts at 0. An empty port stands
  // for no free local port, which companion_connect rejects before running any tool.
  explicit slot_parts(asio::any_io_executor ex, std::optional<std::uint16_t> port)
      : iproxy(ex), companion(ex), generation(ex, 0), port(port) {}
  core::async_mutex<std::unique_ptr<core::running_program>> iproxy;
  core::async_mutex<std::optional<CompanionClient>> companion;
  core::async_mutex<std::uint64_t> generation;
  std::optional<std::uint16_t> port;
  std::atomic<std::uint64_t> presence{0};
  // Each call builds a fresh link_slot over the same fields, so calls made one after another share
  // one state.
  link_slot link() { return {iproxy, companion, generation, port, &presence, 0}; }
};

// Scripts one successful launch of the companion bundle on phone U with empty output; later
// launches need another call.
void launch_ok(fake_tool_runner& tools) {
  tools.on("ios", {"launch", "it.kelvoru.zavrik", "--udid", "U"}, {answer::out("")});
}

// A port on which nothing listens: one that was just free.
std::uint16_t closed_port(asio::any_io_executor ex) {
  tcp::acceptor a(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// The first connect returns generation 1 and stores both a client and a live iproxy. The second
// connect returns 2, and it must kill and reap the first iproxy before its own launch.
TEST(companion_connect, links_and_replaces_the_old_iproxy) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor app(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = app.local_endpoint().port();
    fake_tool_runner tools;
    launch_ok(tools);
    // held() keeps this fake iproxy running until it is killed, so the first child is still alive
    // when the second connect starts.
    tools.on("iproxy", {std::to_string(port), "7654", "--udid", "U"}, {answer::held()});
    slot_parts slot(ex, port);
    test_support::log_capture logs;

    auto first = co_await companion_connect("U", slot.link(), tools, fast);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1u);
    EXPECT_TRUE((*co_await slot.companion.lock()).has_value());
    EXPECT_NE((*co_await slot.iproxy.lock()).get(), nullptr);
    auto second = co_await companion_connect("U", slot.link(), tools, fast);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2u);

    auto children = tools.children();
    // One child per connect: iproxy is the only child kept, while the launch runs to completion.
    CO_ASSERT_TRUE(children.size() == 2);
    EXPECT_TRUE(children[0]->killed && children[0]->reaped);
    // Calls: launch, iproxy, then the second launch: the old child is gone before that one.
    EXPECT_EQ(children[0]->calls_when_killed, 2u) << "the old iproxy is killed before the new launch";
    EXPECT_EQ(children[0]->calls_when_reaped, 2u) << "and has exited before it";
    EXPECT_FALSE(children[1]->killed);
    EXPECT_EQ(tools.calls_of("ios").size(), 2u);
    // Each successful connect logs its launch and then its connection, in that order, with the
    // acceptor's port.
    auto info = logs.messages(spdlog::level::info, target);
    const std::string connected = "Companion connected on 127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(info, (std::vector<std::string>{"Companion app launched on U", connected, "Companion app launched on U",
                                              connected}));
  }());
}

// Each row scripts one launch reply. The not-installed rows show that the match ignores case,
// reads stdout as well as stderr and works for any non-zero exit code. Rows without an error must
// open the link and write exactly one warning. In that warning, as the sixth row shows, stderr "
// Already Running\n" and stdout "out" become "already running\n\nout", trimmed, lower-cased and
// with the line feeds escaped.
TEST(companion_connect, launch_outcomes) {
  struct row {
    answer launch;
    std::optional<std::string> error;  // none: the link opens
    std::string warn;
  } rows[] = {
      {answer::missing(), "go-ios ('ios') non trovato — dovrebbe essere nel bundle dell'agent", ""},
      {answer::err("ERROR: Developer Mode is disabled", 1),
       "Modalità Sviluppatore non attiva su questo iPhone — Impostazioni → Privacy e sicurezza → Modalità "
       "sviluppatore → Attiva → riavvia il device, poi ricollega il cavo USB.",
       ""},
      {answer::out("App Not Installed", 1), "Zavrik non è installata su questo device. Installala, poi ricollega il cavo USB.", ""},
      {answer::err("could not find bundle", 1), "Zavrik non è installata su questo device. Installala, poi ricollega il cavo USB.", ""},
      {answer::err("app NOT PRESENT", 3), "Zavrik non è installata su questo device. Installala, poi ricollega il cavo USB.", ""},
      {answer::out("out", 1, "  Already Running\n"), std::nullopt,
       "ios launch companion non-zero exit (app may already be running): already running\\n\\nout"},
      // Lower-cased in full, not only ASCII, before the line is written.
      {answer::err("ÉCHEC: APP DÉJÀ LANCÉE", 1), std::nullopt,
       "ios launch companion non-zero exit (app may already be running): échec: app déjà lancée"},
  };
  for (const auto& r : rows) {
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor app(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      const auto port = app.local_endpoint().port();
      fake_tool_runner tools;
      tools.on("ios", {"launch", "it.kelvoru.zavrik", "--udid", "U"}, {r.launch});
      // Four wildcards match any iproxy arguments, since only whether iproxy is called matters
      // here.
      tools.on("iproxy", {"*", "*", "*", "*"}, {answer::held()});
      slot_parts slot(ex, port);
      test_support::log_capture logs;
      auto got = co_await companion_connect("U", slot.link(), tools, fast);
      // A launch error must stop the opening before iproxy is started.
      if (r.error) {
        CO_ASSERT_TRUE(!got);
        EXPECT_EQ(got.error(), *r.error);
        EXPECT_TRUE(tools.calls_of("iproxy").empty());
      } else {
        EXPECT_TRUE(got);
        EXPECT_EQ(logs.messages(spdlog::level::warn, target), std::vector<std::string>{r.warn});
      }
    }());
  }
}

// A missing iproxy and one that has already exited both fail the connect, leave the slot's iproxy
// null and keep generation at 0. A listener really is on the port, so the dial can be checked
// afterwards.
TEST(companion_connect, iproxy_missing_or_already_exited_dials_nothing) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor other_program(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = other_program.local_endpoint().port();
    for (auto [iproxy, error] : {std::pair{answer::missing(), std::string("iproxy not found — ensure libimobiledevice is installed")},
                                 std::pair{answer::exited(1), std::string("iproxy exited before the companion connection: exit status: 1")}}) {
      fake_tool_runner tools;
      launch_ok(tools);
      tools.on("iproxy", {"*", "7654", "--udid", "U"}, {iproxy});
      slot_parts slot(ex, port);
      auto got = co_await companion_connect("U", slot.link(), tools, fast);
      CO_ASSERT_TRUE(!got);
      EXPECT_EQ(got.error(), error);
      EXPECT_EQ((*co_await slot.iproxy.lock()).get(), nullptr);
      EXPECT_EQ(*co_await slot.generation.lock(), 0u);
    }
    // The program on the port was never dialled.
    other_program.non_blocking(true);
    boost::system::error_code ec;
    other_program.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block);
  }());
}

// Nothing listens on the port, so all five attempts are refused. Only the first four are logged as
// retries, and the fifth failure becomes the error text. The iproxy started for this opening is
// killed and removed from the slot, and no client is stored.
TEST(companion_connect, five_refused_attempts_end_the_iproxy_just_started) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto port = closed_port(ex);
    fake_tool_runner tools;
    launch_ok(tools);
    tools.on("iproxy", {"*", "*", "*", "*"}, {answer::held()});
    slot_parts slot(ex, port);
    test_support::log_capture logs;
    auto got = co_await companion_connect("U", slot.link(), tools, fast);
    CO_ASSERT_TRUE(!got);
    EXPECT_EQ(got.error(), "Cannot connect to companion after 5 attempts: Connection refused (os error 111)");
    std::vector<std::string> expected;
    for (int n = 1; n <= 4; ++n) {
      expected.push_back("Companion connect attempt " + std::to_string(n) + " failed: Connection refused (os error 111), retrying…");
    }
    EXPECT_EQ(logs.messages(spdlog::level::debug, target), expected);
    EXPECT_EQ((*co_await slot.iproxy.lock()).get(), nullptr);
    CO_ASSERT_TRUE(tools.children().size() == 1);
    EXPECT_TRUE(tools.children()[0]->killed);
    EXPECT_FALSE((*co_await slot.companion.lock()).has_value());
  }());
}

// A slot without a port fails before any tool is called, neither launch nor iproxy.
TEST(companion_connect, no_port_left_runs_nothing) {
  run_async([]() -> awaitable<void> {
    fake_tool_runner tools;
    slot_parts slot(co_await asio::this_coro::executor, std::nullopt);
    auto got = co_await companion_connect("U", slot.link(), tools, fast);
    CO_ASSERT_TRUE(!got);
    EXPECT_EQ(got.error(), "nessuna porta locale libera per il companion");
    EXPECT_TRUE(tools.calls().empty());
  }());
}

// The phone goes away while its link opens: whatever the opening started is ended and nothing is
// stored, whichever step the clean-up lands in.
TEST(companion_connect, a_phone_gone_during_the_opening_leaves_no_link_and_no_iproxy) {
  // Each row sets when presence turns to 1, and how many launch calls and iproxy children that
  // leaves.
  enum class when { before_start, during_launch, before_the_link_is_stored };
  struct row {
    const char* name;
    when gone;
    std::size_t launches, iproxies;
  } rows[] = {
      {"gone before it starts", when::before_start, 0, 0},
      {"gone while the app launches", when::during_launch, 1, 1},
      {"gone once connected, before the link is stored", when::before_the_link_is_stored, 1, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor app(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      const auto port = app.local_endpoint().port();
      fake_tool_runner tools;
      tools.on("ios", {"launch", "it.kelvoru.zavrik", "--udid", "U"},
               {r.gone == when::during_launch ? answer::held() : answer::out("")});
      tools.on("iproxy", {std::to_string(port), "7654", "--udid", "U"}, {answer::held()});
      slot_parts slot(ex, port);
      // Gone before the spawn: the opening must return before calling any tool, which the row's 0
      // and 0 check.
      if (r.gone == when::before_start) slot.presence = 1;
      std::optional<core::async_mutex<std::optional<CompanionClient>>::guard> link_held;
      // The test holds the companion lock, so companion_connect cannot store its client until the
      // lock is released below.
      if (r.gone == when::before_the_link_is_stored) link_held.emplace(co_await slot.companion.lock());

      // Filled by the spawned coroutine and polled below. slot, tools and got are passed by
      // reference and stay alive in this frame until that poll ends.
      std::optional<core::outcome<std::uint64_t>> got;
      core::spawn(
          ex,
          [](slot_parts& slot, fake_tool_runner& tools, std::optional<core::outcome<std::uint64_t>>& got)
              -> awaitable<void> { got.emplace(co_await companion_connect("U", slot.link(), tools, fast)); }(
              slot, tools, got),
          "connect");
      // Waits until the held launch has been called, marks the phone gone, then lets the launch
      // return so the opening goes on and meets the flag.
      if (r.gone == when::during_launch) {
        CO_ASSERT_TRUE(co_await core::test_wait::eventually([&] { return tools.calls_of("ios").size() == 1; }));
        slot.presence = 1;
        tools.release_held();
      } else if (r.gone == when::before_the_link_is_stored) {
        // Accepting lets the dial succeed, and the socket is kept open in this scope. presence
        // flips before the lock is released, so the store step sees the phone gone.
        auto accepted = co_await app.async_accept(use_awaitable);
        slot.presence = 1;
        link_held.reset();
      }
      CO_ASSERT_TRUE(co_await core::test_wait::eventually([&] { return got.has_value(); }));
      // Whichever step saw the flag, the slot ends as it began: no client, no iproxy, generation
      // 0.
      CO_ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error(), PHONE_GONE_TEXT);
      EXPECT_FALSE((*co_await slot.companion.lock()).has_value()) << "no link for a phone that went";
      EXPECT_EQ((*co_await slot.iproxy.lock()).get(), nullptr);
      EXPECT_EQ(*co_await slot.generation.lock(), 0u);
      EXPECT_EQ(tools.calls_of("ios").size(), r.launches);
      auto children = tools.children();
      CO_ASSERT_TRUE(children.size() == r.iproxies);
      // Every iproxy child started on the way must be both killed and reaped.
      for (const auto& c : children) EXPECT_TRUE(c->killed && c->reaped) << "its iproxy is ended";
    }());
  }
}

// Aborted while `ios launch` hangs, the opening ends the launch with it.
TEST(companion_connect, an_aborted_opening_ends_its_launch) {
  // The launch is held forever, so only abort() ends the task. The fake records the launch it was
  // left with as abandoned and killed, and no iproxy child is ever started.
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    fake_tool_runner tools;
    tools.on("ios", {"launch", "it.kelvoru.zavrik", "--udid", "U"}, {answer::held()});
    slot_parts slot(ex, 7654);
    auto task = core::spawn(
        ex,
        [](slot_parts& slot, fake_tool_runner& tools) -> awaitable<void> {
          (void)co_await companion_connect("U", slot.link(), tools, fast);
        }(slot, tools),
        "connect");
    CO_ASSERT_TRUE(co_await core::test_wait::eventually([&] { return tools.calls_of("ios").size() == 1; }));
    task.abort();
    CO_ASSERT_TRUE(co_await core::test_wait::eventually([&] { return task.finished(); }));
    // The abandoned entry is the whole launch argv, so the check below proves the launch process
    // was killed and not some other one.
    auto abandoned = tools.abandoned();
    CO_ASSERT_TRUE(abandoned.size() == 1u);
    EXPECT_EQ(abandoned[0].argv, (std::vector<std::string>{"ios", "launch", "it.kelvoru.zavrik", "--udid", "U"}));
    EXPECT_TRUE(abandoned[0].killed);
    EXPECT_TRUE(tools.children().empty());
  }());
}

}  // namespace
}  // namespace zavrik_agent::ios::companion
