// How long after the process started something happened: the start-up
// figures the log gives (first frame presented, Inbox list shown). The
// program's own first-frame clock starts after the window is up; these count
// from the process start the kernel recorded.
#pragma once

#include <cstdint>

// The monotonic clock now, in milliseconds (the clock every process shares).
double start_clock_monotonic_ms();

// Milliseconds since this process started; -1 when the start is unknown.
double start_clock_since_process_ms();

// Parses the start time (clock ticks since boot, field 22) out of the text
// of /proc/<pid>/stat. False when the text holds none.
bool start_clock_parse_stat(const char* text, uint64_t* ticks);
