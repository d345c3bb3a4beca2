// ombrix-server: the content server of one mailbox identity. Reads its
// options and configuration file, then writes a default file, prints the
// effective configuration, provisions the master keys, or serves until
// SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "coins/gate_hooks.h"
#include "hosting/config_edit.h"
#include "hosting/server_config.h"
#include "hosting/vault.h"
#include "server/server_context.h"

namespace {

// Exit codes (scripts and the hosting code rely on them).
enum : int { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_ALREADY_RUNNING = 3 };
// Together these give the listener 100 x 50 ms, about five seconds, to bind.
enum : int { BIND_WAIT_ROUNDS = 100, BIND_WAIT_MS = 50 };

// Pairs a command line option with the configuration key it sets. An option added to the table is
// recognised by both passes without further code, but the usage text has to be extended by hand.
struct OverrideOption {
  const char* option;
  const char* key;
};
// Drives both passes over the arguments, in this order.
const OverrideOption kOverrides[] = {
    {"--bind-address", "bind_address"},
    {"--port", "port"},
    {"--storage-dir", "storage_dir"},
    {"--kaldu-map-file", "kaldu_map_file"},
    {"--wallets-root", "wallets_root"},
    {"--cs-denomination", "cs_denomination"},
    {"--cs-serial", "cs_serial"},
    {"--key-id", "key_id"},
    {"--node-id", "node_id"},
    {"--max-sessions", "max_sessions"},
    {"--session-ttl-sec", "session_ttl_sec"},
    {"--require-control-token", "require_control_token"},
};

// Used as a printf format whose single %s takes the program name, so a literal percent sign added
// to the text must be doubled.
const char* kUsage =
    "ombrix-server \xe2\x80\x94 Ombrix content server daemon (D-B)\n"
    "\n"
    "Usage: %s [--config FILE] [overrides]\n"
    "\n"
    "  --config FILE           config file to read (default:\n"
    "                          <storage-dir>/ombrix-server.conf, or\n"
    "                          ./ombrix-server.conf)\n"
    "  --write-default-config  write a commented config file and exit\n"
    "  --check-config          validate and print the configuration,\n"
    "                          then exit without binding\n"
    "  --provision             generate or reuse this server's master\n"
    "                          keys in <storage_dir>/cs_vault.bin and\n"
    "                          push them to the KALDU (JKX, 13 of 25\n"
    "                          needed); uses wallets_root and the\n"
    "                          cs_denomination/cs_serial identity\n"
    "  --regenerate-keys       like --provision, discarding the stored\n"
    "                          secrets for key_id first\n"
    "\n"
    "Overrides (each also a config-file key; the command line wins):\n"
    "  --bind-address IPV4     default 127.0.0.1 (widening is explicit)\n"
    "  --port N                default 28091\n"
    "  --storage-dir DIR       REQUIRED\n"
    "  --kaldu-map-file FILE   'id host port' per KALDU; unset means\n"
    "                          no payment engine (D-I)\n"
    "  --wallets-root DIR      JKX wallet directory; unset means no\n"
    "                          ticket redemption, so no authenticated\n"
    "                          session (Q40a)\n"
    "  --cs-denomination N     -128..127\n"
    "  --cs-serial N           1..4294967295, REQUIRED (D-P.1)\n"
    "  --key-id N              1..255, default 1\n"
    "  --node-id N             0..255, default 0\n"
    "  --max-sessions N        default 1024\n"
    "  --session-ttl-sec N     default 86400\n"
    "  --require-control-token BOOL   default true\n"
    "\n"
    "Shutdown: SIGINT or SIGTERM (Ctrl+C or a console CTRL event on\n"
    "Windows). Status is published to\n"
    "<storage-dir>/ombrix-server.status.\n";

void print_usage(const char* program) { fprintf(stderr, kUsage, program); }

// Only the exact option name matches, so "--port=9000" is reported as an unknown argument; the
// value has to be the next argument. The pointer leads into the constant table and stays valid.
const OverrideOption* find_override(const char* arg) {
  for (const OverrideOption& o : kOverrides)
    if (strcmp(arg, o.option) == 0) return &o;
  return nullptr;
}

// What the first pass collects. config_path points into argv and is not a copy.
struct Options {
  const char* config_path = nullptr;
  bool write_default = false;
  bool check = false;
  bool provision = false;
  bool regenerate = false;
};

// First pass: flags, and that every option has its value. -1 to go on, else
// the exit code.
int read_flags(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      // Arguments are handled left to right, so help is given only if nothing before it was wrong:
      // "--bogus --help" ends with EXIT_USAGE.
      print_usage(argv[0]);
      return EXIT_OK;
    }
    if (strcmp(a, "--config") == 0) {
      if (i + 1 >= argc) {
        fprintf(stderr, "--config needs a file path\n");
        return EXIT_USAGE;
      }
      o->config_path = argv[++i];
    } else if (strcmp(a, "--write-default-config") == 0) {
      o->write_default = true;
    } else if (strcmp(a, "--check-config") == 0) {
      o->check = true;
    } else if (strcmp(a, "--provision") == 0) {
      o->provision = true;
    } else if (strcmp(a, "--regenerate-keys") == 0) {
      // Regenerating implies provisioning, so main has to test provision alone and passes
      // regenerate on.
      o->regenerate = o->provision = true;
    } else if (find_override(a)) {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", a);
        return EXIT_USAGE;
      }
      // Steps over the value so that it is not taken for an option itself. The value is not looked
      // at here; apply_overrides checks it later.
      i++;
    } else {
      fprintf(stderr, "unknown argument '%s'\n", a);
      print_usage(argv[0]);
      return EXIT_USAGE;
    }
  }
  // The exit codes are 0 and up, so -1 cannot be mistaken for one of them, not even for the 0 that
  // help returns.
  return -1;
}

// Where the configuration file is: --config, else in --storage-dir, else here.
int locate_config(int argc, char** argv, const Options& o, ServerConfig* config, char* path, size_t size) {
  char err[SERVER_CONFIG_ERROR_SIZE];
  // The file's location can depend on --storage-dir, so that one option is read before the file
  // is. An explicit --config makes this unnecessary. The other overrides have to wait until the
  // file has been read.
  if (!o.config_path && argc >= 3) {
    for (int i = 1; i + 1 < argc; i++) {
      if (strcmp(argv[i], "--storage-dir") != 0) continue;
      if (server_config_set_key(config, "storage_dir", argv[i + 1], err, sizeof err) != 0) {
        fprintf(stderr, "%s\n", err);
        return EXIT_USAGE;
      }
      break;
    }
  }
  if (o.config_path) {
    snprintf(path, size, "%s", o.config_path);
  } else if (!config->storage_dir[0] ||
             server_config_storage_path(config, SERVER_CONFIG_FILE_NAME, path, size) != 0) {
    // Without a storage folder, or when no path can be built from it, the bare file name is used,
    // which means the current working folder.
    snprintf(path, size, "%s", SERVER_CONFIG_FILE_NAME);
  }
  return -1;
}

// Second pass over the arguments, run after the file has been read so that the command line wins.
// Values are applied in order, so with "--port 9000 --port 9100" the port becomes 9100.
int apply_overrides(int argc, char** argv, ServerConfig* config) {
  char err[SERVER_CONFIG_ERROR_SIZE];
  for (int i = 1; i + 1 < argc; i++) {
    const OverrideOption* o = find_override(argv[i]);
    if (!o) continue;
    if (server_config_set_key(config, o->key, argv[i + 1], err, sizeof err) != 0) {
      fprintf(stderr, "%s: %s\n", argv[i], err);
      return EXIT_USAGE;
    }
    // Skips the value just used; otherwise a value that looks like an option would be looked up as
    // one.
    i++;
  }
  return -1;
}

int run_provision(const ServerConfig& config, bool regenerate) {
  // Checked before the lock is taken, so this refusal leaves nothing to release.
  if (!config.wallets_root[0]) {
    fprintf(stderr,
            "provisioning needs wallets_root (the folder holding wallet_paths.txt with the mailbox coin and an "
            "encryption coin)\n");
    return EXIT_USAGE;
  }
  // Keys change under a running server only after its restart, so the two
  // never overlap: provisioning holds the same instance lock as serving.
  InstanceLock lock;
  instance_lock_init(&lock);
  CoreResult locked = instance_lock_acquire(&lock, config.storage_dir);
  // A busy lock has its own exit code, so that scripts can tell a running server from a failed
  // provisioning.
  if (locked == RESULT_BUSY) {
    fprintf(stderr,
            "ombrix-server: another ombrix-server is already running on storage_dir '%s' (lock %s); stop it first\n",
            config.storage_dir, instance_lock_path(&lock));
    return EXIT_ALREADY_RUNNING;
  }
  ProvisionRequest request{};
  request.wallets_root = config.wallets_root;
  request.storage_dir = config.storage_dir;
  request.cs_denomination = config.cs_denomination;
  request.cs_serial = config.cs_serial;
  request.key_id = config.key_id;
  request.regenerate = regenerate ? 1 : 0;
  ProvisionResult result{};
  int ready = vault_provision(&request, &result) == 0 ? 1 : 0;
  // The lock covers the whole vault_provision call and is released whether it succeeded or not,
  // before the result is reported.
  instance_lock_release(&lock);
  // The counts go to stdout in either case. Only the message that follows moves to stderr on
  // failure.
  printf("provision success=%d fail=%d bitmap=0x%08x ready=%d reused=%d\n", result.accepted, result.failed,
         result.bitmap, ready, result.reused);
  fprintf(ready ? stdout : stderr, "%s\n", result.message);
  return ready ? EXIT_OK : EXIT_FAILED;
}

// Prints the values after the file and the overrides were merged and validated, so it shows what
// serving would use. It takes no lock and binds nothing.
int run_check(const char* path, bool existed, const ServerConfig& c, const HostingSettings& h) {
  ContentServerIdentity id{};
  server_config_cs_id(&c, &id);
  printf("config      %s%s\n", path, existed ? "" : " (absent; defaults in use)");
  printf("bind        %s:%u\n", c.bind_address, (unsigned)c.port);
  printf("storage_dir %s\n", c.storage_dir);
  printf("cs_id       ");
  // Two digits per byte keep leading zeros: a byte of 5 prints as "05", so the identity always has
  // the same length.
  for (uint8_t b : id.bytes) printf("%02x", b);
  printf("\nkey_id      %u\n", (unsigned)c.key_id);
  printf("node_id     %u\n", (unsigned)c.node_id);
  printf("sessions    max %u, ttl %us\n", c.max_sessions, c.session_ttl_sec);
  printf("control     %s\n", c.require_control_token ? "token required" : "TOKEN DISABLED");
  printf("hosting     %s, HYL %s, autostart %s, restart after crash %s (config_version %d)\n",
         h.hosting_enabled ? "enabled" : "off", h.hyl_enabled ? "enabled" : "off", h.autostart ? "on" : "off",
         h.restart_after_crash ? "on" : "off", h.config_version);
  if (h.public_ip_override[0]) printf("public ip   %s (override)\n", h.public_ip_override);
  printf("connectivity %s\n", h.connectivity_service);
  return EXIT_OK;
}

// Waits for the listener thread to report that it is listening. A failed state ends the wait at
// once, so a bind error is reported without sitting out the full time.
bool wait_for_bind(ServerContext* server) {
  for (int i = 0; i < BIND_WAIT_ROUNDS; i++) {
    if (server->listener.listening.load()) return true;
    if (server_get_state(server) == SERVER_STATE_FAILED) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(BIND_WAIT_MS));
  }
  // One last look, because the listener may have come up during the final sleep.
  return server->listener.listening.load() != 0;
}

// Every open connection is a file: the soft limit (often 1,024) goes up to
// the hard one so the connection caps, not the limit, decide who is refused.
void raise_file_limit() {
  struct rlimit files;
  // Nothing to do when the limits are already equal. A failure here or in the call below is not
  // reported: the server then runs with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &files);
}

// Serves until the stop flag is set. The order on the way down matters: ask the listener to stop,
// join its thread, stop the server, and only then take it away from the signal handler, since each
// step still uses the server.
int run_serve(const ServerConfig& config) {
  raise_file_limit();
  if (config.bind_address[0] && strcmp(config.bind_address, "127.0.0.1") != 0)
    fprintf(stderr, "ombrix-server: bound to %s \xe2\x80\x94 this server is reachable from the network.\n",
            config.bind_address);
  if (!config.require_control_token)
    fprintf(stderr,
            "ombrix-server: require_control_token is FALSE. No control token will be issued; any future control "
            "operation would be unauthenticated.\n");
  // Static storage keeps the context off the stack and alive until the process ends, as both the
  // listener thread and the signal handling hold a pointer to it.
  static ServerContext server;
  if (server_start(&server, &config) != 0) {
    fprintf(stderr, "ombrix-server: %s\n", server.last_error);
    // A storage folder held by another instance gives EXIT_ALREADY_RUNNING, the same code that
    // provisioning returns for it.
    return server.lock_busy ? EXIT_ALREADY_RUNNING : EXIT_FAILED;
  }
  // The handlers are installed before the listener starts, so a signal during the wait for the
  // bind reaches server_signal_handler instead of ending the process by default.
  struct sigaction action {};
  action.sa_handler = server_signal_handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  server_register_for_signals(&server);
  std::thread listener;
  // Creating a thread can throw. No listener exists in that case, so this path stops the server
  // without a stop request or a join.
  try {
    listener = std::thread(server_listener_thread, &server);
  } catch (...) {
    fprintf(stderr, "ombrix-server: listener thread could not start\n");
    server_stop(&server, SERVER_STATE_FAILED);
    server_register_for_signals(nullptr);
    return EXIT_FAILED;
  }
  if (!wait_for_bind(&server)) {
    fprintf(stderr, "ombrix-server: %s\n", server.last_error[0] ? server.last_error : "listener did not bind");
    // The request has to come before the join, which would otherwise wait for a thread that nobody
    // told to finish. The thread object must also be joined before it is destroyed, or the program
    // terminates.
    server_listener_stop_request(&server);
    listener.join();
    server_stop(&server, SERVER_STATE_FAILED);
    server_register_for_signals(nullptr);
    return EXIT_FAILED;
  }
  // The running state is set and published only once the port is bound, so a reader of the status
  // file does not see it too early.
  server_set_state(&server, SERVER_STATE_RUNNING);
  server_status_write(&server);
  // Shows the port the listener reports as bound, not the configured one.
  printf("ombrix-server: listening on %s:%u, storage %s\n", config.bind_address,
         (unsigned)server.listener.bound_port.load(), config.storage_dir);
  if (config.require_control_token) printf("ombrix-server: control token at %s (owner-readable only)\n", server.token_path);
  printf("ombrix-server: status at %s\n", server.status_path);
  // Output to a pipe or file is buffered, so without this flush a program that started the server
  // might not see these lines until shutdown.
  fflush(stdout);
  // The flag is looked at about once a second, so shutdown can begin up to a second after the
  // signal. The same beat refreshes the status file.
  while (!g_server_stop_flag.load()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Checked again after the sleep, so that a stop requested meanwhile does not cause one more
    // status write.
    if (!g_server_stop_flag.load()) server_status_write(&server);
  }
  printf("ombrix-server: shutting down\n");
  fflush(stdout);
  server_listener_stop_request(&server);
  listener.join();
  server_stop(&server, SERVER_STATE_STOPPED);
  server_register_for_signals(nullptr);
  printf("ombrix-server: stopped\n");
  fflush(stdout);
  return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  // Provisioning and ticket redemption read the operator's coin files
  // through the wallet write gate, which fails closed until wired.
  coins_install_gate_hooks();
  std::unique_ptr<ServerConfig> config(new ServerConfig);
  server_config_defaults(config.get());
  Options o;
  int code = read_flags(argc, argv, &o);
  // Zero also ends the program, since help returns EXIT_OK; only -1 goes on. The same holds for
  // the two calls below that are tested with >= 0.
  if (code >= 0) return code;
  char path[SERVER_CONFIG_LOCATE_MAX + 1];
  if ((code = locate_config(argc, argv, o, config.get(), path, sizeof path)) >= 0) return code;
  char err[SERVER_CONFIG_ERROR_SIZE];
  // Handled before the file is read, so it works where no file exists yet or the present one
  // cannot be parsed. It also takes precedence over --provision and --check-config.
  if (o.write_default) {
    if (server_config_write_default(path, err, sizeof err) != 0) {
      fprintf(stderr, "%s\n", err);
      return EXIT_FAILED;
    }
    printf("wrote %s\n", path);
    return EXIT_OK;
  }
  HostingSettings settings;
  // A missing file is not an error by itself: the defaults stay in force, and the flag lets the
  // messages below say so.
  int existed = 0;
  if (server_config_read(path, config.get(), &settings, &existed, err, sizeof err) != 0) {
    fprintf(stderr, "%s\n", err);
    return EXIT_USAGE;
  }
  // Defaults, file and command line are applied in this order, each over the one before. With
  // 28091 as the default port, 9000 in the file and --port 9100, the server uses 9100.
  if ((code = apply_overrides(argc, argv, config.get())) >= 0) return code;
  // Runs after the merge, so a required value such as the storage folder may come from either the
  // file or the command line.
  if (server_config_validate(config.get(), err, sizeof err) != 0) {
    fprintf(stderr, "configuration is incomplete: %s\n", err);
    if (!existed) fprintf(stderr, "(no config file at %s; run --write-default-config to create one)\n", path);
    return EXIT_USAGE;
  }
  // Tested before check, so giving both --provision and --check-config provisions the keys.
  if (o.provision) return run_provision(*config, o.regenerate);
  if (o.check) return run_check(path, existed != 0, *config, settings);
  return run_serve(*config);
}
