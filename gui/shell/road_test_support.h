// Test support for the road tests (a message's road through the simulated
// world, the window driven end to end): how long to wait for work that
// crosses the world. Such work (a send through the nodes and the content
// servers, a receive, a core's import) shares the machine with everything
// else running, so its limit grows with the machine's load instead of being
// one fixed guess: the floor on a machine with a core free for each runnable
// task, that floor times the load per core beyond it.
#pragma once

#include <chrono>

// A limit for such work: `floor_ms` times the load per core now (the
// one-minute load average over the online cores), at least 1 and at most 6
// times; `floor_ms` when the load cannot be read.
int road_wait_ms(int floor_ms);
// The longest road_wait_ms(`floor_ms`) can answer: for a parent that waits
// on a child that itself waits by road_wait_ms(`floor_ms`).
int road_wait_most_ms(int floor_ms);

// A wait's deadline that moves with the load while the wait goes on: it has
// passed once the time since its start exceeds road_wait_ms(`floor_ms`) at
// the moment of asking.
class RoadDeadline {
 public:
  explicit RoadDeadline(int floor_ms);
  bool passed() const;
  // Milliseconds since the start, for a failure message.
  long long waited_ms() const;
  // The limit as it stands now (ms).
  int limit_ms() const { return road_wait_ms(floor_ms_); }

 private:
  int floor_ms_;
  std::chrono::steady_clock::time_point start_;
};
