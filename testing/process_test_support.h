// Test support: child processes. A child that runs product code starts as a
// fresh program (this test program again, running one TEST_CHILD body
// instead of its tests), never as a bare fork of a test process: the
// simulated nodes, loggers and sanitizer keep threads here, and a fork copies
// whatever lock one of them held at that moment into a child with nobody to
// release it.
//
// Every child started here ends with its test: it dies with the test
// process (PR_SET_PDEATHSIG), and one still running when the test that
// started it ends (or, started outside a test, when its suite ends) is
// killed and reaped there, with a line saying so.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The answers of the waits below besides an exit code (0 to 255) or 128 + a
// signal's number.
enum {
  TEST_CHILD_NOT_STARTED = -1,  // could not be started or waited for
  TEST_CHILD_HUNG = -2,         // still running at the limit: killed (SIGKILL) and reaped
};
// Words for a wait's answer, for a failure message: "exit code 3",
// "killed by signal 9", "still running after 30 s (killed)".
std::string test_child_result_text(int result, int timeout_ms);

// ---------------------------------------------------------------------------
// Children in this test program

// A child body: runs in the child with the arguments its starter gave and
// answers the child's exit code. Register one at file scope with
//   TEST_CHILD(NameOfChild) { ...; return 0; }   // `args` is the argument list
// GoogleTest assertions do not reach the parent from here: answer a code
// and print what went wrong (the parent shows the child's output).
typedef int (*TestChildBody)(const std::vector<std::string>& args);
bool test_child_register(const char* name, TestChildBody body);
#define TEST_CHILD(name)                                                                  \
  static int test_child_body_##name(const std::vector<std::string>& args);                \
  [[maybe_unused]] static const bool test_child_registered_##name =                       \
      test_child_register(#name, test_child_body_##name);                                 \
  static int test_child_body_##name([[maybe_unused]] const std::vector<std::string>& args)

// Starts this test program as a child running the body `name` with `args`,
// its standard output and error appended to `output_path`. The pid, or -1.
pid_t test_child_start(const char* name, const std::vector<std::string>& args, const std::string& output_path);
// test_child_start, then waits up to `timeout_ms` (test_program_wait); the
// child's output in `output` (optional).
int test_child_run(const char* name, const std::vector<std::string>& args, int timeout_ms,
                   std::string* output = nullptr);

// A child started with `ready` true gets a pipe to tell its starter the
// moment it is under way: the body calls test_child_ready(), and the
// starter's test_child_wait_ready() returns then (true), or false when the
// child ended or `timeout_ms` passed first.
pid_t test_child_start_signalling(const char* name, const std::vector<std::string>& args,
                                  const std::string& output_path, int* ready_fd);
void test_child_ready();
bool test_child_wait_ready(pid_t pid, int ready_fd, int timeout_ms);

// In a child body: installs, through `set`, a failpoint hook that ends the
// child with _exit(TEST_CHILD_STOPPED) at the point named `point` (after
// `hits` hits).
enum { TEST_CHILD_STOPPED = 7 };
typedef void (*TestFailpointSetter)(void (*hook)(const char* point));
void test_child_stop_at(TestFailpointSetter set, const char* point, int hits = 1);

// The process's own threads, counted from /proc (a test that forks checks
// it has none besides the main one).
int test_thread_count();

// 1 in a ThreadSanitizer build (scripts/tsan.sh), for the tests that cannot
// run under it to skip themselves, saying why.
#if defined(__SANITIZE_THREAD__)
#define OMBRIX_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OMBRIX_TEST_UNDER_TSAN 1
#endif
#endif
#ifndef OMBRIX_TEST_UNDER_TSAN
#define OMBRIX_TEST_UNDER_TSAN 0
#endif

// 1 in an AddressSanitizer build, from either compiler (clang 14 does not
// define __SANITIZE_ADDRESS__).
#if defined(__SANITIZE_ADDRESS__)
#define OMBRIX_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OMBRIX_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef OMBRIX_TEST_UNDER_ASAN
#define OMBRIX_TEST_UNDER_ASAN 0
#endif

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
// number, or TEST_CHILD_HUNG when it did not end in time (it is then killed
// with SIGKILL and reaped), TEST_CHILD_NOT_STARTED for no child.
int test_program_wait(pid_t pid, int timeout_ms);
// Ends a child now (SIGKILL) and reaps it: its wait answer.
int test_program_kill(pid_t pid);
// Ends a child started here unless it was already waited for (a scope's
// clean-up on an early return); nothing for one already reaped.
void test_program_end(pid_t pid);
// test_program_start then test_program_wait; the output in `output`.
int test_program_run(const std::vector<std::string>& args, std::string* output, int timeout_ms,
                     const std::string& cwd = std::string());
// Starts a serving program (ombrix-testnet) with its output in `output_path`
// and waits up to `timeout_ms` until that output shows `ready`. The child's
// pid, or -1 when it ended or never got ready (then killed and reaped), with
// its output so far in `output`.
pid_t test_program_start_ready(const std::vector<std::string>& args, const std::string& output_path,
                               const std::string& ready, int timeout_ms, std::string* output);

