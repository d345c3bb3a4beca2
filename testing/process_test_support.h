// Test support: running part of a test in a child process, for crash tests
// that let a failpoint end the child (with _exit or SIGKILL) part way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Flushes stdio, forks, runs `body` in the child and ends it with _exit(0)
// when `body` returns; waits for the child. Answers the child's exit code,
// 128 + the signal's number when a signal ended it, or -1 when it could not
// be started or waited for. With `timeout_ms` above 0, a child still running
// after it is killed (SIGKILL, reaped) and the answer is TEST_CHILD_HUNG.
enum { TEST_CHILD_HUNG = -2 };
int test_run_in_child(const std::function<void()>& body, int timeout_ms = 0);

// A failpoint table's setter, as the modules declare them (xxx_test_set_failpoint).
typedef void (*TestFailpointSetter)(void (*hook)(const char* point));
// Runs `body` in a child (test_run_in_child) after installing, through `set`,
// a failpoint hook that ends the child with _exit(7) at the point named `point`.
int test_run_stopped_at(TestFailpointSetter set, const char* point, const std::function<void()>& body,
                        int timeout_ms = 0);

// ---------------------------------------------------------------------------
// Programs as child processes

// This test program's own path (to start it again as a child), or "" when
// it cannot be read.
std::string test_self_program();

// Starts the program `args[0]` with `args` in the folder `cwd` (empty: this
// one), its standard output and error appended to the file `output_path`.
// The child's pid, or -1.
pid_t test_program_start(const std::vector<std::string>& args, const std::string& output_path,
                         const std::string& cwd = std::string());
// Waits up to `timeout_ms` for the child: its exit code, 128 + the signal's
// number, or -1 when it did not end in time (it is then killed with SIGKILL
// and reaped).
int test_program_wait(pid_t pid, int timeout_ms);
// test_program_start then test_program_wait; the output in `output`.
int test_program_run(const std::vector<std::string>& args, std::string* output, int timeout_ms,
                     const std::string& cwd = std::string());
// Starts a serving program (ombrix-testnet) with its output in `output_path`
// and waits up to `timeout_ms` until that output shows `ready`. The child's
// pid, or -1 when it ended or never got ready (then killed and reaped), with
// its output so far in `output`.
pid_t test_program_start_ready(const std::vector<std::string>& args, const std::string& output_path,
                               const std::string& ready, int timeout_ms, std::string* output);
