/*
 * Exercises the process runner through its entry points: run_program for captured output and
 * status, run_program_for for a time bound, run_program_lines for line-by-line delivery,
 * start_program for a handle, and run_program_sync for the blocking form. Most tests run a child
 * through sh, have it write its own pid to a file in a temp_dir, then use read_pid, wait_for_pid,
 * gone and process_state to tell whether the child was reaped, left running or killed. Each test
 * body is a coroutine that run_async drives to its end on the test thread. Tests that change the
 * process's own descriptors, signal mask or SIGPIPE disposition put them back before asserting, so
 * later tests start from the same state.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/semaphore.hpp"
#include "core/task.hpp"
#include "support/async.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_helpers.hpp"

namespace zavrik_agent::core {
namespace {

namespace fs = std::filesystem;
using namespace test_wait;
using test_support::process_state;
using test_support::run_async;
using test_support::temp_dir;

// sh runs each test child; `echo $$ > FILE` lets a test find the child's pid.
awaitable<outcome<ToolOutput>> sh(std::string script, run_options options = {}) {
  // Options pass through unchanged, so a script can be combined with discard_output, stream bounds
  // or kill_on_abandon; a start error comes back exactly as run_program gives it.
  co_return co_await run_program("sh", {"-c", std::move(script)}, options);
}

// Gives the pid written by a child's `echo $$`, or nothing while the file is absent, empty or not
// yet written; callers poll it because the child writes at its own pace.
std::optional<pid_t> read_pid(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  // A failed read and a zero or negative value both give nullopt. A half-written file is then
  // retried rather than read as pid 0, which kill would treat as the whole process group.
  if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
  return std::nullopt;
}

// Polls through eventually until the pid file can be read; if eventually stops first, the result
// stays empty and the callers' CO_ASSERT_TRUE reports the failure.
awaitable<std::optional<pid_t>> wait_for_pid(const fs::path& file) {
  std::optional<pid_t> pid;
  // The assignment inside the predicate keeps the last value read, so the pid returned is the one
  // the successful check saw, without a second read.
  co_await eventually([&] { return (pid = read_pid(file)).has_value(); });
  co_return pid;
}

// Gone means reaped: a zombie still answers kill(pid, 0).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(run_program, captures_output_and_exit_status) {
  run_async([]() -> awaitable<void> {
    // One script writes both streams and exits non-zero. The single result shows that stdout and
    // stderr are kept apart, and that exit 3 gives code() 3, no signal, no success and the text
    // "exit status: 3".
    auto r = co_await sh("printf out; printf err >&2; exit 3");
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "out");
    EXPECT_EQ(r->stderr_bytes, "err");
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->signal);
    EXPECT_EQ(r->code(), 3);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->status_text(), "exit status: 3");

    // `true` exits 0 with no output: success() holds and stdout_bytes is an empty string.
    auto ok = co_await run_program("true", {});
    CO_ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->success());
    EXPECT_EQ(ok->status_text(), "exit status: 0");
    EXPECT_TRUE(ok->stdout_bytes.empty());

    // Arguments go through verbatim: no shell, no splitting, no expansion, empty ones kept.
    auto args = co_await run_program("printf", {"%s|", "a b", "", "$HOME", "*", "'q'"});
    CO_ASSERT_TRUE(args);
    // printf reuses its format for each of the five arguments, so each is followed by `|`. The
    // empty argument shows as `||`, and `$HOME`, `*` and the quotes arrive unexpanded.
    EXPECT_EQ(args->stdout_bytes, "a b||$HOME|*|'q'|");
  }());
}

TEST(run_program, start_errors_carry_the_system_text_and_differ_from_failed_runs) {
  temp_dir dir;
  { std::ofstream(dir / "not-executable") << "#!/bin/sh\nexit 0\n"; }
  // Executing a directory also fails with a permission error, as the table below expects.
  fs::create_directory(dir / "a-directory");
  const std::pair<std::string, std::string> cases[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {"zavrik-no-such-tool-anywhere", "No such file or directory"},
      {(dir / "not-executable").string(), "Permission denied"},
      {(dir / "a-directory").string(), "Permission denied"},
  };
  run_async([&]() -> awaitable<void> {
    for (const auto& [program, text] : cases) {
      auto r = co_await run_program(program, {"--version"});
      EXPECT_FALSE(r) << program;
      // EXPECT_FALSE does not stop the loop, so the guard keeps error() from being read on an
      // outcome that unexpectedly holds a value.
      if (!r) EXPECT_EQ(r.error(), text) << program;
    }
    // A program that ran and failed is a ToolOutput, even with the shell's "not found" code.
    auto ran = co_await sh("exit 127");
    CO_ASSERT_TRUE(ran);
    EXPECT_EQ(ran->code(), 127);
  }());
}

TEST(run_program, a_child_ended_by_a_signal_reports_the_signal) {
  run_async([]() -> awaitable<void> {
    struct signal_case {
      const char* script;
      int signal;
      const char* text;
    };
    // The shell signals itself, so the process the runner started is the one that dies. code() is
    // empty because a signalled child has no exit code, and status_text names the number and the
    // signal, e.g. 9 gives "signal: 9 (SIGKILL)".
    for (const auto& c : {signal_case{"kill -9 $$", 9, "signal: 9 (SIGKILL)"},
                          signal_case{"kill -TERM $$", 15, "signal: 15 (SIGTERM)"},
                          signal_case{"kill -SEGV $$", 11, "signal: 11 (SIGSEGV)"}}) {
      auto r = co_await sh(c.script);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->signal, c.signal) << c.script;
      EXPECT_EQ(r->code(), std::nullopt) << c.script;
      EXPECT_FALSE(r->success()) << c.script;
      EXPECT_EQ(r->status_text(), c.text);
    }
  }());
}

TEST(run_program, large_output_on_both_streams_at_once_does_not_deadlock) {
  // A runner that drained one stream to its end before the other would stall here. The child
  // blocked on a full stderr pipe never closes stdout, and within turns that stall into a failed
  // outer outcome instead of a hung test.
  run_async([]() -> awaitable<void> {
    // Each stream gets far more than a pipe holds, written at the same time.
    auto r = co_await within(
        5s, sh("(head -c 1000000 /dev/zero | tr '\\0' o) & (head -c 700000 /dev/zero | tr '\\0' e) >&2; wait"));
    // The outer outcome is within's time check and the inner one is the run itself; both must hold
    // before the byte counts mean anything.
    CO_ASSERT_TRUE(r);
    CO_ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->stdout_bytes, std::string(1000000, 'o'));
    EXPECT_EQ((*r)->stderr_bytes, std::string(700000, 'e'));
  }());
}

TEST(run_program, output_text_is_lossy_utf8) {
  run_async([]() -> awaitable<void> {
    // The \377 byte on stdout is not valid UTF-8. On stderr, a valid two-byte sequence is followed
    // by a three-byte sequence that UTF-8 decoding rejects.
    auto r = co_await sh("printf 'ok \\377\\n'; printf '\\303\\251 \\355\\240\\200' >&2");
    CO_ASSERT_TRUE(r);
    // stdout_bytes keeps the raw byte, while the _text accessors replace undecodable input with
    // U+FFFD (EF BF BD). The rejected three-byte sequence becomes three replacement characters,
    // one per byte.
    EXPECT_EQ(r->stdout_bytes, "ok \xff\n");
    EXPECT_EQ(r->stdout_text(), "ok \xef\xbf\xbd\n");
    EXPECT_EQ(r->stderr_text(), "\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  }());
}

TEST(run_program, standard_input_is_empty) {
  run_async([]() -> awaitable<void> {
    // cat would wait for ever on an inherited terminal or pipe.
    auto r = co_await run_program_for(2s, "cat", {});
    CO_ASSERT_TRUE(r);
    CO_ASSERT_TRUE(*r);
    EXPECT_TRUE((*r)->success());
    EXPECT_EQ((*r)->stdout_bytes, "");
  }());
}

// Neither descriptor is marked close-on-exec, so only the runner's own handling can keep them out
// of the child. The child lists its own /proc fd folder and must show exactly 0, 1 and 2.
TEST(run_program, the_child_inherits_no_descriptor_of_the_agent) {
  // A listening socket and a plain file, both without close-on-exec.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zero-filled, so the port stays 0 and the kernel picks a free one; bind cannot collide with
  // another listener on a fixed port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  run_async([]() -> awaitable<void> {
    auto r = co_await sh("ls /proc/$$/fd");
    CO_ASSERT_TRUE(r);
    // The expected listing has one number per line, and stderr is attached so that a failure shows
    // why ls did not list.
    EXPECT_EQ(r->stdout_bytes, "0\n1\n2\n") << r->stderr_bytes;
  }());
  ::close(file);
  ::close(listener);
}

TEST(run_program, the_child_starts_with_default_signal_handling) {
  // The agent ignores SIGPIPE and its threads may block signals; a child must see neither,
  // or a tool writing into a closed pipe would not end.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // The old mask and the old SIGPIPE disposition are saved so that both are restored after the
  // run; otherwise later tests would run with SIGUSR1 blocked and SIGPIPE ignored.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  run_async([]() -> awaitable<void> {  // the runtime's threads inherit the mask set above
    // sed prints the hex value after `SigBlk:` and after `SigIgn:` from the child's own status,
    // blocked first, in the order /proc lists them. No shell stands between, so the child is sed
    // itself.
    auto r = co_await run_program("sed", {"-n", "s/^\\(SigBlk\\|SigIgn\\):\\t//p", "/proc/self/status"});
    CO_ASSERT_TRUE(r);
    std::istringstream masks(r->stdout_bytes);
    // Both start as all ones, so a value that fails to parse fails the checks below rather than
    // passing as zero.
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    masks >> std::hex >> blocked >> ignored;
    EXPECT_EQ(blocked, 0u) << r->stdout_bytes;
    // glibc's posix_spawn ignores its two internal signals (32 and 33) in the child; no
    // program but glibc itself uses them.
    EXPECT_EQ(ignored & ~((1ull << 31) | (1ull << 32)), 0u) << r->stdout_bytes;
    // yes writes until head exits after one byte. With default SIGPIPE handling yes dies silently;
    // with SIGPIPE ignored it would report a write error on stderr.
    auto pipe = co_await sh("yes | head -c 1 >/dev/null");
    CO_ASSERT_TRUE(pipe);
    EXPECT_EQ(pipe->stderr_bytes, "") << "yes saw EPIPE instead of dying of SIGPIPE";
  }());
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(run_program, discarded_output_still_yields_the_status) {
  run_async([]() -> awaitable<void> {
    run_options options;
    // With discard_output the streams are not captured: both byte strings stay empty, yet the exit
    // code 4 still comes through.
    options.discard_output = true;
    auto r = co_await sh("echo out; echo err >&2; exit 4", options);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_EQ(r->stdout_bytes, "");
    EXPECT_EQ(r->stderr_bytes, "");
  }());
}

TEST(run_program_for, the_bound_covers_the_whole_run) {
  run_async([]() -> awaitable<void> {
    // The outer outcome fails only on time-out; the inner one carries the run's own result.
    auto quick = co_await run_program_for(2s, "sh", {"-c", "echo fast"});
    CO_ASSERT_TRUE(quick);
    CO_ASSERT_TRUE(*quick);
    EXPECT_EQ((*quick)->stdout_bytes, "fast\n");

    auto missing = co_await run_program_for(2s, "zavrik-no-such-tool-anywhere", {});
    CO_ASSERT_TRUE(missing);  // a start error is a result, not a time-out
    // The start failure sits inside a bound that held, so it cannot be mistaken for the time-out
    // below.
    EXPECT_FALSE(*missing);

    // sleep 1 against a 50 ms bound times out; kill_on_abandon ends the sleep rather than leaving
    // it running past the test.
    auto slow = co_await run_program_for(50ms, "sleep", {"1"}, run_options{.kill_on_abandon = true});
    EXPECT_FALSE(slow);
  }());
}

TEST(run_program_for, a_child_left_running_ends_on_its_own_and_is_reaped) {
  temp_dir dir;
  auto pid_file = dir / "pid";
  auto marker = dir / "finished";
  run_async([&]() -> awaitable<void> {
    // After the bound it writes more than a pipe holds to both streams, so it only gets to its
    // end when whoever took it over keeps draining both.
    auto script = "echo $$ > '" + pid_file.string() + "'; sleep 0.2; head -c 300000 /dev/zero >&2; " +
                  "head -c 300000 /dev/zero; touch '" + marker.string() + "'";
    // The 50 ms bound passes during `sleep 0.2`, after the pid is written and before the large
    // writes start.
    auto r = co_await run_program_for(50ms, "sh", {"-c", script});
    EXPECT_FALSE(r);
    auto pid = co_await wait_for_pid(pid_file);
    CO_ASSERT_TRUE(pid);
    // A 'Z' state would mean the child had already exited unreaped; a live child shows another
    // state letter.
    EXPECT_NE(process_state(*pid), std::optional<char>('Z'));
    EXPECT_FALSE(gone(*pid)) << "the child was not to be killed";

    // The marker appears only after both 300000-byte writes finish, which cannot happen unless
    // someone keeps reading the pipes after run_program_for returned.
    EXPECT_TRUE(co_await eventually([&] { return fs::exists(marker); }, 3s)) << "the child never got to its end";
    // gone needs ESRCH, which kill gives only once the zombie is reaped, so this checks that
    // whoever took the child over also collected its status.
    EXPECT_TRUE(co_await eventually([&] { return gone(*pid); }, 2s))
        << "child left as " << process_state(*pid).value_or('?');
  }());
}

TEST(run_program_for, a_child_killed_on_abandon_is_really_gone) {
  temp_dir dir;
  auto pid_file = dir / "pid";
  run_async([&]() -> awaitable<void> {
    run_options kill;
    kill.kill_on_abandon = true;
    // `exec sleep`: the child itself sleeps. Without exec, sh forks sleep, which keeps the
    // output pipes open after its parent is killed; the killed child must be reaped anyway.
    for (const char* tail : {"exec sleep 30", "sleep 2; :"}) {
      // Removing the file first keeps read_pid from returning the previous case's pid.
      std::filesystem::remove(pid_file);
      auto script = "echo $$ > '" + pid_file.string() + "'; " + tail;
      // 150 ms leaves the shell time to write its pid before the bound fires and kill_on_abandon
      // ends it.
      auto r = co_await run_program_for(150ms, "sh", {"-c", script}, kill);
      EXPECT_FALSE(r) << tail;
      auto pid = read_pid(pid_file);
      CO_ASSERT_TRUE(pid);
      // In the `sleep 2; :` case the forked sleep still holds the pipes, so the killed child must
      // be reaped without waiting for end of file; the 1 s limit is shorter than that sleep.
      EXPECT_TRUE(co_await eventually([&] { return gone(*pid); }, 1s))
          << tail << ": child left as " << process_state(*pid).value_or('?');
    }
  }());
}

TEST(run_program, an_aborted_task_kills_its_child_and_releases_its_permit) {
  temp_dir dir;
  auto pid_file = dir / "pid";
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async_semaphore sem(ex);
    // The task holds a semaphore permit across the run. sem is passed as a coroutine argument, so
    // the frame owns its copy; the try_acquire calls below show both copies share one count.
    auto h = spawn(
        ex,
        [](async_semaphore sem, std::string script) -> awaitable<void> {
          auto permit = co_await sem.acquire();
          run_options kill;
          kill.kill_on_abandon = true;
          (void)co_await run_program("sh", {"-c", script}, kill);
          // Reaching this would mean the run returned while its task was being aborted.
          ADD_FAILURE() << "the run returned instead of unwinding";
        }(sem, "echo $$ > '" + pid_file.string() + "'; exec sleep 30"),
        "tool run");
    auto pid = co_await wait_for_pid(pid_file);
    CO_ASSERT_TRUE(pid);
    // The child wrote its pid only after the permit was taken, so the permit is held and
    // try_acquire must fail.
    EXPECT_FALSE(sem.try_acquire());
    h.abort();
    EXPECT_TRUE(co_await eventually([&] { return h.finished(); }, 1s));
    // Succeeds only if destroying the aborted frame released the permit.
    EXPECT_TRUE(sem.try_acquire());
    EXPECT_TRUE(co_await eventually([&] { return gone(*pid); }, 1s));
  }());
}

TEST(run_program, an_aborted_task_leaves_a_child_without_kill_on_abandon_running) {
  temp_dir dir;
  auto pid_file = dir / "pid";
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Same abort as above but without kill_on_abandon: the task ends, while the child finishes its
    // 0.4 s sleep and is then reaped rather than left a zombie.
    auto h = spawn(
        ex,
        [](std::string script) -> awaitable<void> { (void)co_await run_program("sh", {"-c", script}); }(
            "echo $$ > '" + pid_file.string() + "'; exec sleep 0.4"),
        "tool run");
    auto pid = co_await wait_for_pid(pid_file);
    CO_ASSERT_TRUE(pid);
    h.abort();
    EXPECT_TRUE(co_await eventually([&] { return h.finished(); }, 1s));
    // Right after the abort the child must still exist and not be a zombie, so it was neither
    // killed nor ended early.
    EXPECT_FALSE(gone(*pid));
    EXPECT_NE(process_state(*pid), std::optional<char>('Z'));
    EXPECT_TRUE(co_await eventually([&] { return gone(*pid); }, 2s))
        << "child left as " << process_state(*pid).value_or('?');
  }());
}

TEST(run_program, children_bound_to_the_agent_end_with_it_and_others_do_not) {
  temp_dir dir;
  auto bound_file = dir / "bound";
  auto free_file = dir / "free";
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto start = [](std::string script, run_options o) -> awaitable<void> {
      (void)co_await run_program("sh", {"-c", script}, o);
    };
    // The spawn results are not kept; the test follows each child through its pid file alone.
    spawn(ex, start("echo $$ > '" + bound_file.string() + "'; exec sleep 30", {.end_with_agent = true}), "bound");
    spawn(ex, start("echo $$ > '" + free_file.string() + "'; exec sleep 1", {}), "free");
    auto bound = co_await wait_for_pid(bound_file);
    auto other = co_await wait_for_pid(free_file);
    CO_ASSERT_TRUE(bound && other);
    // Only the child run with end_with_agent set may end from this call.
    end_children_with_agent();
    EXPECT_TRUE(co_await eventually([&] { return gone(*bound); }, 2s));
    // Checked right after the bound child is gone, well within the free child's 1 s sleep, so the
    // call did not end the free child.
    EXPECT_FALSE(gone(*other));
    // The free child still ends after its own sleep, and it is reaped.
    EXPECT_TRUE(co_await eventually([&] { return gone(*other); }, 3s));
  }());
}

TEST(run_program_lines, hands_over_each_line_while_the_program_runs) {
  temp_dir dir;
  auto go = dir / "go";
  // The child ends only once the first line has been handed over, so a runner that waited
  // for the end before reading would never see it end (and the script gives up with 3).
  std::string script = "printf 'one\\r\\ntwo\\n'; i=0; while [ ! -e '" + go.string() +
                       "' ]; do i=$((i+1)); [ $i -gt 3000 ] && exit 3; sleep 0.02; done; "
                       "printf 'e1\\ne2' >&2; printf 'tail'; exit 4";
  run_async([&]() -> awaitable<void> {
    // Each line is stored with its stream, so order within a stream can be checked while the two
    // streams interleave freely.
    std::vector<std::pair<output_stream, std::string>> lines;
    auto on_line = [&](output_stream which, std::string_view line) {
      lines.emplace_back(which, std::string(line));
      // Creating the go file from the callback is what lets the script continue, so the callback
      // must run while the child is still alive.
      if (line == "one") std::ofstream(go) << "";
    };
    // `one\r\n` arrives as `one`, so a carriage return before the newline is dropped; `e2` and
    // `tail` lack a newline and are still handed over when their streams close.
    auto r = co_await run_program_lines("sh", {"-c", script}, on_line);
    CO_ASSERT_TRUE(r);
    // The result carries a status with text() and an over_bound that stays empty, since no line
    // passed a bound.
    EXPECT_EQ(r->status.text(), "exit status: 4");
    EXPECT_FALSE(r->over_bound);
    std::vector<std::string> out, err;
    for (auto& [which, text] : lines) (which == output_stream::out ? out : err).push_back(text);
    EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "tail"}));
    EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2"}));

    // A program that cannot start gives an error outcome with the system text, as run_program
    // does.
    auto missing = co_await run_program_lines("zavrik-no-such-tool-anywhere", {}, on_line);
    CO_ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
  }());
}

TEST(run_program_lines, a_long_line_arrives_whole) {
  run_async([]() -> awaitable<void> {
    std::vector<std::string> lines;
    // 100000 bytes followed by a newline span many reads, yet they must arrive as one line,
    // followed by `end`.
    auto r = co_await run_program_lines("sh", {"-c", "head -c 100000 /dev/zero | tr '\\0' x; echo; echo end"},
                                        [&](output_stream, std::string_view l) { lines.emplace_back(l); });
    CO_ASSERT_TRUE(r);
    // Asserting the size first keeps the indexing below in range.
    CO_ASSERT_TRUE(lines.size() == 2u);
    EXPECT_EQ(lines[0], std::string(100000, 'x'));
    EXPECT_EQ(lines[1], "end");
  }());
}

TEST(run_program_lines, an_abandoned_run_with_kill_on_abandon_ends_the_child) {
  temp_dir dir;
  auto pid_file = dir / "pid";
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The lambda captures pid_file by reference, which stays valid because run_async returns only
    // after the whole coroutine ends.
    auto body = [&]() -> awaitable<void> {
      (void)co_await run_program_lines("sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"},
                                       [](output_stream, std::string_view) {}, {.kill_on_abandon = true});
    };
    auto handle = spawn(ex, body(), "lines");
    // The lines variant honours kill_on_abandon like run_program: aborting its task ends the
    // sleeping child.
    auto pid = co_await wait_for_pid(pid_file);
    CO_ASSERT_TRUE(pid);
    handle.abort();
    EXPECT_TRUE(co_await eventually([&] { return gone(*pid); }, 5s));
  }());
}

TEST(run_program, a_short_program_completes_behind_more_long_children_than_the_pool_has_threads) {
  // Long children waited for as the tunnel and iproxy are: no output to read, only the exit.
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<abort_handle> long_runs;
    std::vector<std::unique_ptr<running_program>> started;
    // Each round adds one run_program child and one start_program child, six waits for exit in
    // all.
    for (int i = 0; i < 3; ++i) {
      long_runs.push_back(spawn(
          ex,
          []() -> awaitable<void> {
            (void)co_await run_program("sleep", {"30"}, {.kill_on_abandon = true, .discard_output = true});
          }(),
          "long run"));
      // start_program gives a running_program owned by unique_ptr; keeping it in started keeps it
      // alive while the spawned wait holds a reference to it.
      auto p = co_await start_program("sleep", {"30"});
      CO_ASSERT_TRUE(p);
      started.push_back(std::move(*p));
      long_runs.push_back(spawn(
          ex, [](running_program& p) -> awaitable<void> { (void)co_await p.wait(); }(*started.back()), "long wait"));
    }
    // 50 ms gives the six waits time to begin before the quick run starts.
    co_await sleep_for(50ms);
    auto quick = co_await within(10s, run_program("true", {}));
    CO_ASSERT_TRUE(quick);
    EXPECT_TRUE(*quick && (*quick)->success());
    // The blocking pool must still have a thread free for this one-line call while all six
    // children are waited on.
    EXPECT_EQ(co_await within(10s, run_blocking([] { return 1; })), std::optional<int>(1));
    // A finished long task would mean a child ended early, and the quick runs would prove nothing
    // about waiting behind them.
    for (auto& h : long_runs) EXPECT_FALSE(h.finished()) << "a long child ended early";
    // The start_program children were started without kill_on_abandon, so they are killed
    // directly; the run_program ones end when their tasks are aborted.
    for (auto& p : started) p->kill();
    for (auto& h : long_runs) h.abort();
    EXPECT_TRUE(co_await eventually([&] {
      for (auto& h : long_runs) {
        if (!h.finished()) return false;
      }
      return true;
    }, 5s));
  }());
}

// Which of the three standard descriptors the child found open, written to `report`.
std::string open_fds_script(const fs::path& report) {
  // The child tests /proc/$$/fd/0, 1 and 2 and writes the digits it found, so all three open gives
  // `012`. The report goes to a file because discard_output and inherit_stdio leave no captured
  // stdout.
  return "r=; for f in 0 1 2; do [ -e /proc/$$/fd/$f ] && r=\"$r$f\"; done; echo \"$r\" > '" + report.string() +
         "'";
}

TEST(run_program, every_child_gets_its_three_standard_streams) {
  temp_dir dir;
  auto report = dir / "fds";
  struct mode {
    const char* name;
    run_options options;
  };
  const mode modes[] = {{"piped", {}},
                        {"inherit_stdin", {.inherit_stdin = true}},
                        {"discard_output", {.discard_output = true}},
                        {"inherit_stdio", {.inherit_stdio = true}}};
  // Also with the agent's own descriptor of that number closed, as a daemon may be started: the
  // child then gets /dev/null there, not nothing and not a descriptor the agent opened since.
  for (int closed : {-1, 0, 1, 2}) {
    for (const auto& m : modes) {
      fs::remove(report);
      int saved = -1;
      if (closed >= 0) {
        // The original is saved under a new number and its slot closed, so the run starts with
        // that slot free; dup2 below restores it before any assertion can return early.
        saved = ::dup(closed);
        ::close(closed);
      }
      // run_async hands back the coroutine's outcome, so the checks run on the test thread after
      // the descriptor is back in place.
      auto r = run_async([&]() -> awaitable<outcome<ToolOutput>> {
        co_return co_await run_program("sh", {"-c", open_fds_script(report)}, m.options);
      }());
      if (closed >= 0) {
        ::dup2(saved, closed);
        ::close(saved);
      }
      // The streamed error() is evaluated only when the assertion fails, never on a success.
      ASSERT_TRUE(r) << m.name << ": " << r.error();
      std::ifstream in(report);
      std::string fds;
      in >> fds;
      // With closed at -1 nothing was closed, which is the plain case.
      EXPECT_EQ(fds, "012") << m.name << " with the agent's fd " << closed << " closed";
    }
  }
  fs::remove(report);
  // start_program gets default options; success() from wait() means the script ran and wrote its
  // report.
  auto started = run_async([&]() -> awaitable<bool> {
    auto p = co_await start_program("sh", {"-c", open_fds_script(report)});
    if (!p) co_return false;
    co_return (co_await (*p)->wait()).success();
  }());
  EXPECT_TRUE(started);
  std::ifstream in(report);
  std::string fds;
  in >> fds;
  EXPECT_EQ(fds, "012") << "start_program";
}

TEST(run_program, inherited_standard_input_is_the_agents_own) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The pipe holds `typed` and its write end is closed, so cat reads five bytes and then sees end
  // of file.
  ASSERT_EQ(::write(fds[1], "typed", 5), 5);
  ::close(fds[1]);
  // The test's own stdin is saved and restored around the run, so later tests see it unchanged.
  int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  auto r = run_async([]() -> awaitable<outcome<ToolOutput>> {
    co_return co_await run_program("cat", {}, {.inherit_stdin = true});
  }());
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, "typed");
}

TEST(run_program, a_child_starts_in_the_working_folder_asked_for) {
  temp_dir dir;
  fs::create_directory(dir / "work place");
  run_async([&]() -> awaitable<void> {
    run_options in_dir;
    // The folder name has a space, so a working folder split on spaces would fail the comparison
    // below.
    in_dir.working_dir = dir / "work place";
    auto r = co_await run_program("pwd", {}, in_dir);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, (dir / "work place").string() + "\n");

    // A missing working folder is a start error with the system's text, like a missing program.
    in_dir.working_dir = dir / "missing";
    auto missing = co_await run_program("pwd", {}, in_dir);
    CO_ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");

    // Without working_dir the child runs in the agent's current folder.
    auto here = co_await run_program("pwd", {});
    CO_ASSERT_TRUE(here);
    EXPECT_EQ(here->stdout_bytes, fs::current_path().string() + "\n");
  }());
}

TEST(run_program, output_past_the_bound_fails_the_run_and_ends_the_child) {
  temp_dir dir;
  auto pid_file = dir / "pid";
  struct bound_case {
    std::string script;  // run after recording its pid
    std::size_t bound;
    std::optional<std::string> error;  // none: the run succeeds
  };
  // Exactly the bound on each stream is fine, one byte over fails. The message gives the bound in
  // bytes unless it is a whole number of KiB or MiB: 4096 shows as 4 KiB and 2<<20 as 2 MiB, while
  // 1000 stays in bytes.
  const bound_case cases[] = {
      {"head -c 1000 /dev/zero; head -c 1000 /dev/zero >&2", 1000, std::nullopt},
      {"head -c 1001 /dev/zero; exec sleep 30", 1000, "standard output exceeded 1000 bytes"},
      {"head -c 5000 /dev/zero >&2; exec sleep 30", 4096, "standard error exceeded 4 KiB"},
      {"head -c 3000000 /dev/zero; exec sleep 30", std::size_t{2} << 20, "standard output exceeded 2 MiB"},
      // A grandchild holding both pipes open must not hold the run open too.
      {"sleep 3 & head -c 2000 /dev/zero >&2", 1000, "standard error exceeded 1000 bytes"},
  };
  run_async([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      fs::remove(pid_file);
      run_options o;
      o.max_stream_bytes = c.bound;
      // Each case sets max_stream_bytes; within turns a run that the sleeping child or the
      // grandchild keeps open into a failed outer outcome instead of a hang.
      auto r = co_await within(5s, sh("echo $$ > '" + pid_file.string() + "'; " + c.script, o));
      CO_ASSERT_TRUE(r);
      auto pid = read_pid(pid_file);
      CO_ASSERT_TRUE(pid);
      if (!c.error) {
        EXPECT_TRUE(*r && (*r)->success()) << c.script;
        // The one success case has both streams exactly at the bound, 1000 + 1000 bytes.
        if (*r) EXPECT_EQ((*r)->stdout_bytes.size() + (*r)->stderr_bytes.size(), 2 * c.bound);
      } else {
        EXPECT_FALSE(*r) << c.script;
        if (!*r) EXPECT_EQ(r->error(), *c.error);
      }
      // Reaped by the time the run returns.
      EXPECT_TRUE(gone(*pid)) << c.script << ": child left as " << process_state(*pid).value_or('?');
    }
  }());
}

// What a caller that names no bound gets: 64 MiB of each stream.
TEST(run_program, the_default_bound_is_64_mib_a_stream) {
  // 64 << 20 is 67108864 bytes; one byte more must trip the default bound.
  const auto past = std::to_string((std::size_t{64} << 20) + 1);
  run_async([&]() -> awaitable<void> {
    auto over = co_await sh("head -c " + past + " /dev/zero >&2");
    CO_ASSERT_FALSE(over);
    // The default bound is reported in the same MiB form as an explicit 2 MiB bound.
    EXPECT_EQ(over.error(), "standard error exceeded 64 MiB");
  }());
}

// A number 0 to 2 the agent runs without goes to the next descriptor it opens, which is
// close-on-exec: a child sharing the agent's streams gets /dev/null there, never that descriptor.
TEST(run_program, a_descriptor_of_the_agents_own_in_a_standard_slot_stays_with_the_agent) {
  temp_dir dir;
  const auto own = dir / "agents-own";
  const auto report = dir / "target";
  std::ofstream(own) << "";
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    fs::remove(report);
    int saved = ::dup(fd);
    ::close(fd);
    // open takes the lowest free number, which is the slot just closed, and O_CLOEXEC marks the
    // file as the agent's own; the check below confirms it landed there.
    int taken = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
    auto r = run_async([&]() -> awaitable<outcome<ToolOutput>> {
      co_return co_await run_program(
          "sh", {"-c", "t=$(readlink /proc/$$/fd/" + std::to_string(fd) + "); echo \"$t\" > '" + report.string() + "'"},
          {.inherit_stdio = true});
    }());
    ::close(taken);
    ::dup2(saved, fd);
    ::close(saved);
    // Checked only after the slot is restored, so a failing assertion never leaves the test
    // process without that standard descriptor.
    ASSERT_EQ(taken, fd) << "the test's own descriptor did not take the slot";
    ASSERT_TRUE(r) << r.error();
    std::ifstream in(report);
    std::string target;
    std::getline(in, target);
    // readlink on the child's descriptor must name /dev/null, not the agent's file.
    EXPECT_EQ(target, "/dev/null") << "fd " << fd;
  }
}

// The program started, so a line past the bound is its end, not a failure to run: the failure
// is kept for a program that could not start.
TEST(run_program_lines, a_line_past_the_bound_ends_the_child_and_names_its_stream) {
  temp_dir dir;
  auto pid_file = dir / "pid";
  struct line_case {
    std::string script;
    std::optional<output_stream> over_bound;
    std::size_t lines;  // handed over before the end
  };
  // Bound 100: many short lines add up past it and are fine; one long line is not, pending or whole.
  const line_case cases[] = {
      {"i=0; while [ $i -lt 50 ]; do echo 0123456789; i=$((i+1)); done", std::nullopt, 50},
      {"printf '%0100d\\n' 0", std::nullopt, 1},
      {"echo first; printf '%0101d' 0; exec sleep 30", output_stream::out, 1},
      {"printf '%0101d\\nmore\\n' 0 >&2; exec sleep 30", output_stream::err, 0},
      {"head -c 20000 /dev/zero; exec sleep 30", output_stream::out, 0},
  };
  // Bound 100. Fifty 11-byte lines total 550 bytes but each is short. `%0100d` is one line exactly
  // at the bound. Then 101 digits with no newline pass the bound while still pending, after
  // `first` was handed over; the stderr line is over at once, so `more` never arrives; 20000 bytes
  // with no newline are one pending line over the bound.
  run_async([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      fs::remove(pid_file);
      std::size_t lines = 0;
      run_options o;
      o.max_stream_bytes = 100;
      auto r = co_await within(5s, run_program_lines("sh", {"-c", "echo $$ > '" + pid_file.string() + "'; " + c.script},
                                                     [&](output_stream, std::string_view l) {
                                                       EXPECT_LE(l.size(), 100u);
                                                       ++lines;
                                                     },
                                                     o));
      CO_ASSERT_TRUE(r);
      auto pid = read_pid(pid_file);
      CO_ASSERT_TRUE(pid);
      // A program that started never gives an error outcome here, even past the bound, so an error
      // is reported and the case skipped.
      if (!*r) {
        ADD_FAILURE() << c.script << ": " << r->error();
        continue;
      }
      // over_bound names the stream whose line passed the bound, or stays empty.
      EXPECT_EQ(r->value().over_bound, c.over_bound) << c.script;
      if (!c.over_bound) EXPECT_TRUE(r->value().status.success()) << c.script;
      EXPECT_EQ(lines, c.lines) << c.script;
      // Ended and reaped before the run returns, even in the cases that would otherwise sleep for
      // 30 s.
      EXPECT_TRUE(gone(*pid)) << c.script << ": child left as " << process_state(*pid).value_or('?');
    }
  }());
}

TEST(run_program_sync, runs_to_the_end_on_the_calling_thread) {
  // No run_async: the sync form blocks the test thread and gives the same ToolOutput, and the same
  // start error text, as run_program.
  auto r = run_program_sync("sh", {"-c", "echo sync; echo e >&2; exit 2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "sync\n");
  EXPECT_EQ(r->stderr_bytes, "e\n");
  EXPECT_EQ(r->code(), 2);

  auto missing = run_program_sync("zavrik-no-such-tool-anywhere", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace zavrik_agent::core
