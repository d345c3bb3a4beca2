#pragma once
// Starts a program of this tree as a child on the offscreen video driver,
// its standard output on a pipe and its errors dropped.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

// The child's pid, with the pipe's read end in *out_fd; -1 when it could not start.
inline pid_t bench_spawn_offscreen(const char* const* args, int* out_fd) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(out[1], 1);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 2);
    close(out[0]);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    execv(args[0], const_cast<char* const*>(args));
    _exit(127);
  }
  close(out[1]);
  *out_fd = out[0];
  return pid;
}
