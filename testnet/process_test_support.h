// Test support: running part of a test in a child process, for crash tests
// that let a failpoint end the child (with _exit or SIGKILL) part way.
#pragma once

#include <functional>

// Flushes stdio, forks, runs `body` in the child and ends it with _exit(0)
// when `body` returns; waits for the child. Answers the child's exit code,
// 128 + the signal's number when a signal ended it, or -1 when it could not
// be started or waited for.
int test_run_in_child(const std::function<void()>& body);

// A failpoint table's setter, as the modules declare them (xxx_test_set_failpoint).
typedef void (*TestFailpointSetter)(void (*hook)(const char* point));
// Runs `body` in a child (test_run_in_child) after installing, through `set`,
// a failpoint hook that ends the child with _exit(7) at the point named `point`.
int test_run_stopped_at(TestFailpointSetter set, const char* point, const std::function<void()>& body);
