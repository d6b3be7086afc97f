#pragma once
// Waiting for the agent's own children without holding a thread per child.
//
// One reaper thread for the whole process sleeps on a self-pipe that a SIGCHLD handler writes
// to. On each wake it calls waitpid(pid, WNOHANG) for every registered pid (signals coalesce,
// so one wake may stand for several exits) and hands each status to its waiters, which await a
// descriptor of their own on their executor. Only registered pids are waited for: never
// waitpid(-1), since other code and libraries own other children.
//
// It works with any executor and any number of event-loop threads, before any runtime exists
// (start-up's own io_context) and after one is gone.

#include <sys/types.h>

#include <optional>

#include "core/asio.hpp"

namespace zavrik_agent::core {

// Waits for `pid`, a child of this process, to end and reaps it; returns its wait status.
// A cancelled wait leaves the child unreaped and registered nowhere. A child that some other
// code reaped first reports status 0.
awaitable<int> await_child_exit(pid_t pid);

// Reaps `pid` when it has ended, without waiting: its wait status, or none while it runs. A
// waiter of `await_child_exit` on the same pid gets the same status.
std::optional<int> try_reap_child(pid_t pid);

}  // namespace zavrik_agent::core
