// ombrix-automation: sends one command line to a program started with
// --automation=NAME and prints its JSON reply.
//   ombrix-automation [--timeout-ms N] [--data-dir DIR] NAME|SOCKET COMMAND...
// Exit codes: 0 an ok reply (or --help), 1 an error reply, 2 a bad command
// line, 3 no reply (no program, or the time-out).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/automation/automation.h"
#include "gui/automation/automation_transport.h"

namespace {

constexpr int kDefaultTimeoutMs = 60000;

constexpr char kUsage[] =
    "Usage: ombrix-automation [--timeout-ms N] [--data-dir DIR] NAME|SOCKET COMMAND...\n"
    "  NAME: the name of Ombrix --automation=NAME; the socket is\n"
    "        $XDG_RUNTIME_DIR/ombrix-automation-NAME, else DIR/automation/ombrix-automation-NAME\n"
    "  SOCKET: a path with a '/' names the socket itself\n"
    "Exit codes: 0 an ok reply, 1 an error reply, 2 a bad command line, 3 no reply\n";

// A bad command line gets the text on stderr with code 2, while --help prints the same text to
// stdout and succeeds.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int timeout_ms = kDefaultTimeoutMs;
  const char* data_dir = ".";
  int i = 1;
  // Options are read only before the target. The first other argument ends the loop, so command
  // words that start with "--" reach the program unchanged.
  for (; i < argc && (std::strncmp(argv[i], "--", 2) == 0 || std::strcmp(argv[i], "-h") == 0); i++) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc) {
      // Text that is not a number becomes 0 here and is refused by the check after the loop. An
      // option in last place, without its value, ends in usage().
      timeout_ms = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      return usage();
    }
  }
  if (argc - i < 2 || timeout_ms <= 0) return usage();
  const char* target = argv[i++];
  char path[AUTOMATION_PATH_SIZE];
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  if (std::strchr(target, '/')) {
    // The length is tested first because snprintf would silently cut the path and so name another
    // socket.
    if (std::strlen(target) >= sizeof path) {
      std::fprintf(stderr, "ombrix-automation: socket path too long: %s\n", target);
      return 2;
    }
    std::snprintf(path, sizeof path, "%s", target);
  } else if (!automation_name_valid(target)) {
    std::fprintf(stderr, "ombrix-automation: NAME: 1 to %d of A-Z a-z 0-9 . _ -\n", AUTOMATION_NAME_MAX);
    return 2;
  } else if (!automation_socket_path(target, data_dir, path, sizeof path, error, sizeof error)) {
    std::fprintf(stderr, "ombrix-%s\n", error);
    return 2;
  }
  // The words are joined by single blanks, so quoting is lost: "a b" as one argument and as two
  // give the same line.
  std::string line;
  for (; i < argc; i++) {
    if (!line.empty()) line.push_back(' ');
    line += argv[i];
  }
  char* reply = nullptr;
  if (!automation_client_send(path, line.c_str(), timeout_ms, &reply, error, sizeof error)) {
    std::fprintf(stderr, "ombrix-%s\n", error);
    return 3;
  }
  std::printf("%s\n", reply);
  // This compares just the first 10 characters, so "ok" must be the reply's first member, written
  // without blanks; any other start gives code 1.
  const int code = std::strncmp(reply, "{\"ok\":true", 10) == 0 ? 0 : 1;
  // A successful send leaves the reply to this caller, which releases it with free after the last
  // use.
  std::free(reply);
  return code;
}
