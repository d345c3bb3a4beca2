#include "gui/automation/automation_transport.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

constexpr int kWaitMs = 20000;

// XDG_RUNTIME_DIR for one test, put back at the end.
class RuntimeDir {
 public:
  explicit RuntimeDir(const char* value) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv("XDG_RUNTIME_DIR", value, 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
  ~RuntimeDir() {
    if (had_) setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(AutomationSocketPath, RuntimeFolderElseAPrivateFolderUnderTheDataRoot) {
  TestDir dir("automation_path");
  char path[AUTOMATION_PATH_SIZE];
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  {
    RuntimeDir runtime(dir.path().c_str());
    ASSERT_EQ(1, automation_socket_path("road", "/nowhere", path, sizeof path, error, sizeof error)) << error;
    EXPECT_EQ(dir.path() + "/ombrix-automation-road", path);
    ASSERT_EQ(1, automation_socket_path("", "/nowhere", path, sizeof path, error, sizeof error)) << error;
    EXPECT_EQ(dir.path() + "/ombrix-automation-" + std::to_string(getpid()), path);
  }
  {
    RuntimeDir runtime(nullptr);
    const std::string root = dir.file("data");
    ASSERT_EQ(1, automation_socket_path("road", root.c_str(), path, sizeof path, error, sizeof error)) << error;
    EXPECT_EQ(root + "/automation/ombrix-automation-road", path);
    struct stat st {};
    ASSERT_EQ(0, stat((root + "/automation").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
  }
  {
    const std::string deep = dir.file(std::string(100, 'd'));
    ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
    RuntimeDir runtime(deep.c_str());
    EXPECT_EQ(0, automation_socket_path("road", "/nowhere", path, sizeof path, error, sizeof error));
    EXPECT_NE(std::string::npos, std::string(error).find("is longer than 107 bytes")) << error;
  }
}

// The server side in this process: SDL's event queue carries the lines.
class AutomationTransport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError(); }
  void TearDown() override {
    automation_transport_close();
    SDL_Quit();
  }
  // Answers `count` lines the way the main thread does: each reply is the line
  // with "echo:" before it.
  void answer(int count) {
    for (int i = 0; i < count; i++) {
      SDL_Event event;
      ASSERT_EQ(1, SDL_WaitEventTimeout(&event, kWaitMs));
      if (event.type != automation_transport_event_type()) {
        i--;
        continue;
      }
      AutomationLine* line = static_cast<AutomationLine*>(event.user.data1);
      automation_transport_reply(line, ("echo:" + std::string(line->text)).c_str());
    }
  }
  TestDir dir_{"automation_transport"};
};

std::string send(const std::string& path, const std::string& line, int timeout_ms = kWaitMs) {
  char* reply = nullptr;
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  if (!automation_client_send(path.c_str(), line.c_str(), timeout_ms, &reply, error, sizeof error))
    return std::string("error:") + error;
  std::string text(reply);
  std::free(reply);
  return text;
}

// A client connection of its own to `path` (-1 when it cannot connect).
int connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Everything the connection brings until the program closes it, read within
// kWaitMs; `*ended` tells whether it was closed in time.
std::string read_to_end(int fd, bool* ended) {
  std::string got;
  char buffer[65536];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  *ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    const ssize_t r = read(fd, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *ended = r == 0;
      return got;
    }
    got.append(buffer, static_cast<size_t>(r));
  }
}

// The next line the transport hands to the main thread (null when none came
// within kWaitMs).
AutomationLine* next_line() {
  SDL_Event event;
  while (SDL_WaitEventTimeout(&event, kWaitMs) == 1) {
    if (event.type == automation_transport_event_type()) return static_cast<AutomationLine*>(event.user.data1);
  }
  return nullptr;
}

TEST_F(AutomationTransport, OneReplyPerLineAndTheSocketIsPrivate) {
  const std::string path = dir_.file("ombrix-automation-t");
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  ASSERT_EQ(1, automation_transport_open(path.c_str(), error, sizeof error)) << error;
  struct stat st {};
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  std::string first, second;
  std::thread client([&] {
    first = send(path, "state\r\n");
    second = send(path, "type  two blanks");
  });
  answer(2);
  client.join();
  EXPECT_EQ("echo:state", first);  // the line end goes, CR included
  EXPECT_EQ("echo:type  two blanks", second);
  // Two lines on one connection get two replies, in order.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(8, write(fd, "ids\nbye\n", 8));
  shutdown(fd, SHUT_WR);
  answer(2);
  std::string got;
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ("echo:ids\necho:bye\n", got);
  automation_transport_close();
  EXPECT_NE(0, lstat(path.c_str(), &st));  // removed with the transport
}

TEST_F(AutomationTransport, AStaleSocketIsReplacedAndAnythingElseKept) {
  const std::string path = dir_.file("ombrix-automation-stale");
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    close(fd);  // a killed run leaves its socket file
  }
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  ASSERT_EQ(1, automation_transport_open(path.c_str(), error, sizeof error)) << error;
  std::string reply;
  std::thread client([&] { reply = send(path, "state"); });
  answer(1);
  client.join();
  EXPECT_EQ("echo:state", reply);
  automation_transport_close();

  const std::string file = dir_.file("ombrix-automation-file");
  ASSERT_TRUE(test_write_file(file, "not a socket"));
  EXPECT_EQ(0, automation_transport_open(file.c_str(), error, sizeof error));
  EXPECT_NE(std::string::npos, std::string(error).find("exists and is not a socket")) << error;
  EXPECT_EQ("not a socket", test_read_file(file));
}

TEST_F(AutomationTransport, ALineTooLongIsHandedOverCutAndItsRestSkipped) {
  const std::string path = dir_.file("ombrix-automation-long");
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  ASSERT_EQ(1, automation_transport_open(path.c_str(), error, sizeof error)) << error;
  std::string reply;
  std::thread client([&] { reply = send(path, "type " + std::string(20000, 'x')); });
  SDL_Event event;
  size_t length = 0;
  while (SDL_WaitEventTimeout(&event, kWaitMs) == 1) {
    if (event.type != automation_transport_event_type()) continue;
    AutomationLine* line = static_cast<AutomationLine*>(event.user.data1);
    length = std::strlen(line->text);
    automation_transport_reply(line, "cut");
    break;
  }
  client.join();
  EXPECT_EQ("cut", reply);
  EXPECT_EQ(8193u, length);  // one past the parser's limit, so the parser refuses it
}

// The main thread answers a client that reads nothing: the answer returns at
// once (the frame goes on), and the reply still reaches the client whole
// once it reads.
TEST_F(AutomationTransport, AClientThatDoesNotReadNeverHoldsTheMainThread) {
  automation_transport_test_send_timeout_ms(10 * 60 * 1000);  // the reader waits for this client all the test long
  const std::string path = dir_.file("ombrix-automation-slow");
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  ASSERT_EQ(1, automation_transport_open(path.c_str(), error, sizeof error)) << error;
  const int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(4, write(fd, "ids\n", 4));
  AutomationLine* line = next_line();
  ASSERT_NE(nullptr, line) << "the line within 20 s";
  // Far more than the socket's buffers hold.
  const std::string reply = "{\"ok\":true,\"pad\":\"" + std::string(8 * 1024 * 1024, 'x') + "\"}";
  std::atomic<bool> answered{false};
  std::thread main_thread([&] {
    automation_transport_reply(line, reply.c_str());
    answered.store(true);
  });
  for (int i = 0; i < kWaitMs / 10 && !answered.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool went_on = answered.load();
  if (!went_on) shutdown(fd, SHUT_RDWR);  // ends a send that holds it
  main_thread.join();
  ASSERT_TRUE(went_on) << "the main thread was still answering a client that reads nothing after 20 s";
  shutdown(fd, SHUT_WR);
  bool ended = false;
  const std::string got = read_to_end(fd, &ended);
  close(fd);
  EXPECT_TRUE(ended) << "the connection's end within 20 s";
  EXPECT_EQ(reply.size() + 1, got.size());
  EXPECT_TRUE(got == reply + "\n") << "the reply whole, then its line end";
  automation_transport_test_send_timeout_ms(0);
}

// The out-of-memory reply is its line and nothing more, whether the line's
// record or the answer's copy could not be had.
TEST_F(AutomationTransport, TheOutOfMemoryReplyIsExactlyItsLine) {
  const std::string path = dir_.file("ombrix-automation-oom");
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  ASSERT_EQ(1, automation_transport_open(path.c_str(), error, sizeof error)) << error;
  for (bool at_answer : {false, true}) {
    SCOPED_TRACE(at_answer ? "the answer's copy" : "the line's record");
    const int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    if (!at_answer) automation_transport_test_fail_allocations(1);
    ASSERT_EQ(6, write(fd, "state\n", 6));
    shutdown(fd, SHUT_WR);
    if (at_answer) {
      AutomationLine* line = next_line();
      ASSERT_NE(nullptr, line) << "the line within 20 s";
      automation_transport_test_fail_allocations(1);
      automation_transport_reply(line, "{\"ok\":true}");
    }
    bool ended = false;
    const std::string got = read_to_end(fd, &ended);
    close(fd);
    automation_transport_test_fail_allocations(0);
    EXPECT_TRUE(ended);
    EXPECT_EQ(std::string("{\"ok\":false,\"error\":\"out of memory\"}\n"), got);
  }
}

// A reply that could not be built (null) still answers the client, at once,
// with an error line.
TEST_F(AutomationTransport, ANullReplyGetsAnErrorLine) {
  const std::string path = dir_.file("ombrix-automation-null");
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  ASSERT_EQ(1, automation_transport_open(path.c_str(), error, sizeof error)) << error;
  std::string reply;
  std::thread client([&] { reply = send(path, "ids"); });
  AutomationLine* line = next_line();
  if (line) automation_transport_reply(line, nullptr);
  client.join();
  ASSERT_NE(nullptr, line) << "the line within 20 s";
  EXPECT_EQ("{\"ok\":false,\"error\":\"the program could not build its reply\"}", reply);
}

TEST(AutomationClient, NoProgramIsAnErrorAfterItsTimeOut) {
  TestDir dir("automation_client");
  char* reply = nullptr;
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  EXPECT_EQ(0, automation_client_send(dir.file("none").c_str(), "state", 50, &reply, error, sizeof error));
  EXPECT_EQ(nullptr, reply);
  EXPECT_NE(std::string::npos, std::string(error).find("cannot connect")) << error;
}

// ---- Three programs and one name ----

// `text` at `path` whole (written beside it, then renamed).
void put_marker(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  if (test_write_file(part, text)) rename(part.c_str(), path.c_str());
}

// Waits up to kWaitMs for the file at `path`; its text, or "" when it never came.
std::string await_marker(const std::string& path) {
  for (int i = 0; i < kWaitMs / 10; i++) {
    if (access(path.c_str(), F_OK) == 0) return test_read_file(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

std::string g_pause_folder;

// The lock hook of the program told to pause: it says it opened the lock
// file, then waits until it is let go (the first time only).
void pause_before_locking() {
  static bool paused = false;
  if (paused) return;
  paused = true;
  put_marker(g_pause_folder + "/paused.opened", "1");
  await_marker(g_pause_folder + "/paused.go");
}

// A program taking the name: args are the socket path, the marker folder and
// its own name; "paused" stops between opening the lock file and locking
// it. It writes "<name>.result" ("held", or "refused: " and why) and holds
// the name until "<name>.release" appears.
TEST_CHILD(AutomationNameTaker) {
  const std::string& path = args.at(0);
  const std::string& folder = args.at(1);
  const std::string& name = args.at(2);
  if (SDL_Init(SDL_INIT_EVENTS) != 0) {
    std::fprintf(stderr, "%s: no SDL events: %s\n", name.c_str(), SDL_GetError());
    return 2;
  }
  if (name == "paused") {
    g_pause_folder = folder;
    automation_transport_test_lock_hook(pause_before_locking);
  }
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE] = "";
  const bool held = automation_transport_open(path.c_str(), error, sizeof error) == 1;
  put_marker(folder + "/" + name + ".result", held ? std::string("held") : std::string("refused: ") + error);
  int code = 0;
  if (held && await_marker(folder + "/" + name + ".release").empty()) {
    std::fprintf(stderr, "%s: never let go\n", name.c_str());
    code = 3;
  }
  automation_transport_close();
  SDL_Quit();
  return code;
}

// The first holder lets go while a second program has opened the lock file
// but not yet locked it, and a third comes: of the second and the third,
// exactly one holds the name.
TEST(AutomationName, OfThreeProgramsRacingForTheNameExactlyOneHoldsIt) {
  TestDir dir("automation_name");
  const std::string path = dir.file("ombrix-automation-race");
  const std::string output = dir.file("children.out");
  auto start = [&](const char* name) {
    return test_child_start("AutomationNameTaker", {path, dir.path(), name}, output);
  };
  auto marker = [&](const char* name) { return dir.file(name); };

  const pid_t first = start("first");
  ASSERT_GT(first, 0);
  ASSERT_EQ("held", await_marker(marker("first.result"))) << test_read_file(output);
  const pid_t second = start("paused");
  ASSERT_GT(second, 0);
  ASSERT_EQ("1", await_marker(marker("paused.opened"))) << "the second program's open within 20 s\n"
                                                        << test_read_file(output);
  put_marker(marker("first.release"), "1");
  const int first_exit = test_program_wait(first, kWaitMs);
  ASSERT_EQ(0, first_exit) << test_child_result_text(first_exit, kWaitMs) << "\n" << test_read_file(output);

  const pid_t third = start("third");
  ASSERT_GT(third, 0);
  const std::string third_result = await_marker(marker("third.result"));
  put_marker(marker("paused.go"), "1");
  const std::string second_result = await_marker(marker("paused.result"));
  ASSERT_FALSE(third_result.empty() || second_result.empty()) << "both answers within 20 s\n" << test_read_file(output);
  EXPECT_EQ(1, (third_result == "held" ? 1 : 0) + (second_result == "held" ? 1 : 0))
      << "third: " << third_result << "; second: " << second_result;
  EXPECT_NE(std::string::npos, (third_result == "held" ? second_result : third_result).find("already answers"));

  put_marker(marker("third.release"), "1");
  put_marker(marker("paused.release"), "1");
  for (pid_t pid : {second, third}) {
    const int exit = test_program_wait(pid, kWaitMs);
    EXPECT_EQ(0, exit) << test_child_result_text(exit, kWaitMs) << "\n" << test_read_file(output);
  }
}

}  // namespace
