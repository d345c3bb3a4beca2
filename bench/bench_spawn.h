#pragma once
// Starts a program of this tree as a child on the offscreen video driver,
// its standard output on a pipe and its errors dropped. posix_spawn, not
// fork: copying the page tables of this process (the simulated network, a
// 100,000-message mailbox) took about 10 ms that a user's start never pays.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

// The child's pid, with the pipe's read end in *out_fd; -1 when it could not start.
inline pid_t bench_spawn_offscreen(const char* const* args, int* out_fd) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> kept;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "SDL_VIDEODRIVER=", 16) != 0 && std::strncmp(*e, "SDL_AUDIODRIVER=", 16) != 0)
      kept.emplace_back(*e);
  kept.emplace_back("SDL_VIDEODRIVER=offscreen");
  kept.emplace_back("SDL_AUDIODRIVER=dummy");
  std::vector<char*> envp;
  for (std::string& e : kept) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, const_cast<char* const*>(args), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  *out_fd = out[0];
  return pid;
}
