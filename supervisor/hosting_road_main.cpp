// ombrix-hosting-road: the hosted path of one data folder from the command
// line, as the desktop's hosting screen will drive it. The data folder's Mail
// wallet holds the operator's coins (a mailbox coin of class 3 or higher and
// a key coin); the node list names the network. It copies the server
// programs into "Server", accepts them, saves the hosting settings,
// provisions the server's keys, turns hosting on, starts the supervisor,
// shows the server running, runs the connectivity test, kills the server once
// and shows it relaunched, then stops hosting and waits for the supervisor to
// leave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "coins/gate_hooks.h"
#include "coins/wallet_registry.h"
#include "core/fs_durable.h"
#include "core/node_list.h"
#include "core/number_text.h"
#include "core/paths.h"
#include "directory/mail_identity.h"
#include "hosting/config_edit.h"
#include "hosting/hosting_command.h"
#include "hosting/hosting_state.h"
#include "hosting/hosting_tick.h"
#include "hosting/server_launch.h"
#include "supervisor/supervisor.h"
#include "updates/component_record.h"

extern char** environ;

namespace {

constexpr long kDefaultWaitSeconds = 120;

void usage(FILE* out) {
  fprintf(out,
          "usage: ombrix-hosting-road --data-dir DATA [options]\n"
          "Hosts the content server of DATA (a data folder whose Mail wallet holds a mailbox coin of\n"
          "class 3 or higher and a key coin, and whose " NODE_LIST_FILE_NAME
          " names the network): copies the\n"
          "server programs into DATA/Server, accepts them, saves the hosting settings, provisions the\n"
          "keys, turns hosting on under ombrix-host-supervisor, runs the connectivity test, kills the\n"
          "server once to show it relaunched, then stops hosting. HTTPS clients trust the CA named by\n"
          "CURL_CA_BUNDLE.\n"
          "\n"
          "  --data-dir DATA   the data folder\n"
          "  --storage DIR     the server's storage folder (default DATA/Hosting)\n"
          "  --port N          the server's port (default: one free now)\n"
          "  --bind 127.X.Y.Z  the server's address (default 127.0.0.1, this computer only); any other\n"
          "                    loopback address counts as public access, as behind a router that\n"
          "                    forwards the port to it\n"
          "  --connectivity-service URL\n"
          "                    the connectivity-test service (default: the setting's default address)\n"
          "  --no-connectivity-test\n"
          "                    leave the connectivity test out\n"
          "  --server PATH     the built ombrix-server (default: ../server/ beside this program)\n"
          "  --supervisor PATH the built ombrix-host-supervisor (default: beside this program)\n"
          "  --wait SECONDS    how long each step may take (default %ld)\n"
          "  --help            show this text\n",
          kDefaultWaitSeconds);
}

// A port nothing listens on now at the address the server will bind: a port
// free on 127.0.0.1 can be taken on another loopback address.
int free_port(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    close(fd);
    return 0;
  }
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool copy_program(const std::string& from, const std::string& to) {
  if (fs_copy_file(from.c_str(), to.c_str()) != RESULT_SUCCESS || chmod(to.c_str(), 0700) != 0) {
    fprintf(stderr, "ombrix-hosting-road: cannot copy %s to %s\n", from.c_str(), to.c_str());
    return false;
  }
  return true;
}

struct Road {
  std::string data, storage, bind, connectivity_service;
  bool connectivity_test = true;
  int port = 0;
  long wait_s = kDefaultWaitSeconds;
  HostingContext context{};
  uint8_t dn = 0;
  uint32_t sn = 0;
};

HostingStatePtr status(const Road& road) {
  HostingStatePtr st = hosting_state_new();
  char message[HOSTING_MESSAGE_SIZE] = "";
  if (st) hosting_status_query(&road.context, st.get(), message, sizeof message);
  return st;
}

// The recorded server's pid (the visible state leaves it out).
int32_t server_pid(const Road& road) {
  sqlite3* db = nullptr;
  int32_t pid = 0;
  HostingStatePtr st = hosting_state_new();
  if (st && hosting_db_open(road.data.c_str(), 0, &db) == 0 && hosting_row_read(db, st.get())) pid = st->child.pid;
  sqlite3_close(db);
  return pid;
}

// Runs one hosting command from the state shown now; false on failure, said
// unless `quiet`.
bool command(const Road& road, int32_t op, const char* what, HostingReply* reply, bool quiet = false) {
  std::unique_ptr<HostingRequest> request(new HostingRequest());
  request->op = op;
  request->revision = status(road)->revision;
  snprintf(request->folder, sizeof request->folder, "%s", road.storage.c_str());
  request->port = road.port;
  request->access = road.bind.empty() ? 0 : 1;
  request->dn = road.dn;
  request->sn = road.sn;
  if (hosting_command_execute(&road.context, request.get(), reply) != 0) {
    if (!quiet) fprintf(stderr, "ombrix-hosting-road: %s failed: %s\n", what, reply->message);
    return false;
  }
  return true;
}

const char* status_name(int32_t status) {
  static const char* const names[] = {"another program", "stopped", "starting", "running", "stopping", "failed"};
  return status >= 0 && status <= HOSTING_STATUS_FAILED ? names[status] : "unknown";
}

// One step's status line; `pid` 0 when no server runs.
void print_status(const char* when, const HostingState& st, int32_t pid) {
  char server[32] = "";
  if (pid != 0) snprintf(server, sizeof server, ", server pid %d", (int)pid);
  printf("%s: hosting status %s%s%s%s\n", when, status_name(st.status), server, st.status_text[0] ? ": " : "",
         st.status_text);
  if (st.service_message[0]) printf("  %s\n", st.service_message);
  // A launch owes an automatic test: until it ran, an earlier result is not this server's.
  if (st.connectivity_on_start)
    printf("  Connectivity: the automatic test of this launch has not run yet\n");
  else if (st.connectivity_result[0])
    printf("  Connectivity: %s\n", st.connectivity_result);
  fflush(stdout);
}

// Waits until the status shows a running server other than `not_pid`, and
// the supervisor has seen it run: its restart line ends at its first tick
// after the server says it runs. Its pid, or 0.
int32_t wait_running(const Road& road, int32_t not_pid, pid_t supervisor) {
  for (long waited = 0; waited < road.wait_s * 10; waited++) {
    HostingStatePtr st = status(road);
    const int32_t pid = server_pid(road);
    if (st->status == HOSTING_STATUS_RUNNING && pid != 0 && pid != not_pid &&
        strcmp(st->service_message, HOSTING_MSG_RESTARTING) != 0)
      return pid;
    if (waitpid(supervisor, nullptr, WNOHANG) == supervisor) {
      fprintf(stderr, "ombrix-hosting-road: the supervisor left early\n");
      return 0;
    }
    usleep(100000);
  }
  HostingStatePtr st = status(road);
  fprintf(stderr, "ombrix-hosting-road: the server is not running: %s / %s\n", st->status_text, st->service_message);
  return 0;
}

// The supervisor's exit code, or -1 when it did not leave in time.
int wait_exit(pid_t pid, long wait_s) {
  for (long waited = 0; waited < wait_s * 10; waited++) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(100000);
  }
  return -1;
}

// Everything before the supervisor: programs, identity, settings, keys.
bool prepare(Road* road, const std::string& server_program, const std::string& supervisor_program) {
  const std::string& data = road->data;
  // The operator's wallet: the Mail wallet, registered when nothing names it.
  const std::string wallets = data + "/Wallets";
  wallet_registry_load(data.c_str());
  char mail[MAIL_IDENTITY_PATH_SIZE] = "";
  if (wallet_registry_count() == 0) {
    if (wallet_registry_add((wallets + "/" WALLET_MAIL_WALLET_NAME).c_str(), 0) != RESULT_SUCCESS ||
        wallet_registry_save(data.c_str()) != RESULT_SUCCESS) {
      fprintf(stderr, "ombrix-hosting-road: cannot register the Mail wallet in %s\n", data.c_str());
      return false;
    }
  }
  MailIdentity identity{};
  if (mail_wallet_path(wallets.c_str(), mail, sizeof mail) != RESULT_SUCCESS ||
      mail_identity_resolve(wallets.c_str()) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-hosting-road: no mailbox coin in the Mail wallet of %s\n", data.c_str());
    return false;
  }
  mail_identity_get_cached(&identity);
  if (identity.denomination < 3) {
    fprintf(stderr, "ombrix-hosting-road: %s\n", HOSTING_MEGA_MESSAGE);
    return false;
  }
  road->dn = identity.denomination;
  road->sn = identity.serial_number;
  printf("Operator: mailbox coin %d.%u in %s\n", (int)road->dn, road->sn, mail);

  // The programs as an update would leave them, then accepted as current.
  const std::string server = data + "/Server";
  const std::string server_data = server + "/" PATHS_DATA_DIR_NAME;
  if (fs_mkdir_p(server_data.c_str(), 0700) != RESULT_SUCCESS ||
      !copy_program(server_program, server + "/ombrix-server") ||
      !copy_program(supervisor_program, server + "/ombrix-host-supervisor"))
    return false;
  // The server finds the network in its own data folder.
  const std::string node_list = data + "/" NODE_LIST_FILE_NAME;
  if (fs_copy_file(node_list.c_str(), (server_data + "/" NODE_LIST_FILE_NAME).c_str()) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-hosting-road: cannot copy %s beside the server\n", node_list.c_str());
    return false;
  }
  char message[256] = "";
  if (component_server_accept_current(data.c_str(), message, sizeof message) != 0) {
    fprintf(stderr, "ombrix-hosting-road: %s\n", message);
    return false;
  }
  printf("Server components: copied into %s and accepted\n", server.c_str());

  if (hosting_context_init(&road->context, data.c_str()) != 0) {
    fprintf(stderr, "ombrix-hosting-road: bad data folder %s\n", data.c_str());
    return false;
  }
  std::unique_ptr<HostingReply> reply(new HostingReply());
  if (!command(*road, HOSTING_OP_SAVE, "saving the hosting settings", reply.get())) return false;
  printf("Hosting settings saved: storage %s, port %d (%s)\n", road->storage.c_str(), road->port,
         road->bind.empty() ? "this computer only" : "public");
  if (!command(*road, HOSTING_OP_PROVISION, "provisioning", reply.get())) return false;
  printf("Keys: %s\n", reply->state.service_message);
  if (reply->state.vault_ok != 1 || reply->state.provision_votes < COIN_NODE_QUORUM) {
    fprintf(stderr, "ombrix-hosting-road: the keys did not reach a quorum of nodes\n");
    return false;
  }
  // Hosting on, as the configuration says from now on; public access stays
  // on a loopback address.
  char err[320] = "";
  ConfigEdit edits[3];
  size_t n = 0;
  edits[n++] = {"hosting_enabled", "true"};
  if (!road->bind.empty()) edits[n++] = {"bind_address", road->bind.c_str()};
  if (!road->connectivity_service.empty()) edits[n++] = {"connectivity_service", road->connectivity_service.c_str()};
  if (server_config_update(reply->state.config_path, nullptr, edits, n, nullptr, err, sizeof err) != 0) {
    fprintf(stderr, "ombrix-hosting-road: cannot turn hosting on: %s\n", err);
    return false;
  }
  printf("Hosting on in %s\n", reply->state.config_path);
  fflush(stdout);
  return true;
}

// The connectivity test against the configured service; false (said) when
// the command fails. The test's own verdict is printed, whatever it is. The
// supervisor's tick may store its own results meanwhile; the command then
// asks for a refresh and another try, which it gets twice without a word.
bool connectivity(const Road& road) {
  if (!road.connectivity_test) return true;
  std::unique_ptr<HostingReply> reply(new HostingReply());
  for (int attempt = 1;; attempt++) {
    const bool retry = attempt < 3;
    if (command(road, HOSTING_OP_CONNECTIVITY, "the connectivity test", reply.get(), retry)) break;
    if (!retry || strstr(reply->message, "Refresh and try again.") == nullptr) {
      if (retry) fprintf(stderr, "ombrix-hosting-road: the connectivity test failed: %s\n", reply->message);
      return false;
    }
  }
  printf("Connectivity test: %s\n", reply->state.connectivity_result);
  fflush(stdout);
  return true;
}

// The supervised part: start, kill once, stop. The process's exit code.
int supervise(const Road& road) {
  const std::string program = road.data + "/Server/ombrix-host-supervisor";
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--config"),
                  const_cast<char*>(road.data.c_str()), nullptr};
  pid_t supervisor = 0;
  if (posix_spawn(&supervisor, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    fprintf(stderr, "ombrix-hosting-road: cannot start %s\n", program.c_str());
    return 1;
  }
  printf("Started %s --config %s (pid %d)\n", program.c_str(), road.data.c_str(), (int)supervisor);
  fflush(stdout);
  int rc = 1;
  const int32_t first = wait_running(road, 0, supervisor);
  if (first != 0) {
    print_status("Running", *status(road), first);
    if (connectivity(road)) {
      kill(first, SIGKILL);
      printf("Killed the server (pid %d)\n", (int)first);
      const int32_t second = wait_running(road, first, supervisor);
      if (second != 0) {
        print_status("Relaunched", *status(road), second);
        rc = 0;
      }
    }
  }
  std::unique_ptr<HostingReply> reply(new HostingReply());
  if (!command(road, HOSTING_OP_STOP, "stopping hosting", reply.get())) rc = 1;
  const int exit_code = wait_exit(supervisor, road.wait_s);
  if (exit_code < 0) {
    fprintf(stderr, "ombrix-hosting-road: the supervisor did not leave; killing it\n");
    kill(supervisor, SIGKILL);
    waitpid(supervisor, nullptr, 0);
    return 1;
  }
  // The supervisor leaves only once its server is gone.
  print_status("Stopped", *status(road), 0);
  printf("The supervisor exited with %d\n", exit_code);
  return exit_code == SUPERVISOR_EXIT_DONE ? rc : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Road road;
  char exe_dir[PATHS_MAX + 1];
  const std::string here = paths_install_dir_of_exe(exe_dir, sizeof exe_dir) == 0 ? exe_dir : ".";
  std::string server_program = here + "/../server/ombrix-server";
  std::string supervisor_program = here + "/ombrix-host-supervisor";
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    const bool has_value = i + 1 < argc;
    long v = 0;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(arg, "--data-dir") == 0 && has_value) {
      road.data = argv[++i];
    } else if (strcmp(arg, "--storage") == 0 && has_value) {
      road.storage = argv[++i];
    } else if (strcmp(arg, "--server") == 0 && has_value) {
      server_program = argv[++i];
    } else if (strcmp(arg, "--supervisor") == 0 && has_value) {
      supervisor_program = argv[++i];
    } else if (strcmp(arg, "--port") == 0 && has_value) {
      if (!number_text_parse_long(argv[++i], 1024, 65535, &v)) {
        fprintf(stderr, "ombrix-hosting-road: --port takes 1024 to 65535: %s\n", argv[i]);
        return 2;
      }
      road.port = (int)v;
    } else if (strcmp(arg, "--bind") == 0 && has_value) {
      in_addr a{};
      road.bind = argv[++i];
      if (inet_pton(AF_INET, road.bind.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
        fprintf(stderr, "ombrix-hosting-road: --bind takes a loopback address 127.X.Y.Z: %s\n", argv[i]);
        return 2;
      }
      if (road.bind == "127.0.0.1") road.bind.clear();
    } else if (strcmp(arg, "--connectivity-service") == 0 && has_value) {
      road.connectivity_service = argv[++i];
    } else if (strcmp(arg, "--no-connectivity-test") == 0) {
      road.connectivity_test = false;
    } else if (strcmp(arg, "--wait") == 0 && has_value) {
      if (!number_text_parse_long(argv[++i], 1, 3600, &road.wait_s)) {
        fprintf(stderr, "ombrix-hosting-road: --wait takes 1 to 3600 seconds: %s\n", argv[i]);
        return 2;
      }
    } else {
      fprintf(stderr, "ombrix-hosting-road: unknown option or missing value: %s\n", arg);
      usage(stderr);
      return 2;
    }
  }
  if (road.data.empty()) {
    usage(stderr);
    return 2;
  }
  char canonical[PATH_MAX];
  if (realpath(road.data.c_str(), canonical) == nullptr) {
    fprintf(stderr, "ombrix-hosting-road: no data folder %s\n", road.data.c_str());
    return 2;
  }
  road.data = canonical;
  if (road.storage.empty()) road.storage = road.data + "/Hosting";
  if (road.port == 0) road.port = free_port(road.bind);
  if (road.port == 0) {
    fprintf(stderr, "ombrix-hosting-road: no free port at %s; pass --port\n",
            road.bind.empty() ? "127.0.0.1" : road.bind.c_str());
    return 1;
  }
  // This is a demonstration: the login autostart entry hosting writes stays
  // inside the data folder instead of the user's session.
  setenv("XDG_CONFIG_HOME", (road.data + "/autostart-config").c_str(), 1);
  paths_unfreeze();
  if (paths_data_dir_override(road.data.c_str()) != 0) {
    fprintf(stderr, "ombrix-hosting-road: cannot use %s as the data folder\n", road.data.c_str());
    return 2;
  }
  coins_install_gate_hooks();
  if (!prepare(&road, server_program, supervisor_program)) return 1;
  return supervise(road);
}
