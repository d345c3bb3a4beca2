#include "gui/automation/automation_transport.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testing/fs_test_support.h"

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

TEST(AutomationClient, NoProgramIsAnErrorAfterItsTimeOut) {
  TestDir dir("automation_client");
  char* reply = nullptr;
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  EXPECT_EQ(0, automation_client_send(dir.file("none").c_str(), "state", 50, &reply, error, sizeof error));
  EXPECT_EQ(nullptr, reply);
  EXPECT_NE(std::string::npos, std::string(error).find("cannot connect")) << error;
}

}  // namespace
