// ombrix-echo-all: echoes the 25 nodes of the node list through the node
// transport, over UDP and then TCP, and prints what each node answered.
// Usage: ombrix-echo-all [--data-dir DIR] [--udp | --tcp] [--timeout MS]
// The node list and the echo times live in the data folder (created from the
// built-in list, which names the local simulated network, when missing).
// Exit status 0 when every node answered with a valid proof, else 1.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/file_io.h"
#include "core/log.h"
#include "core/node_frame.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/wire_codec.h"
#include "testnet/echo_all.h"

namespace {

// The usage text spells this value out, so the two must change together.
constexpr uint32_t kDefaultTimeoutMs = 3000;

void usage(FILE* out) {
  fprintf(out,
          "usage: ombrix-echo-all [options]\n"
          "Echoes the 25 nodes of the node list over UDP and then TCP and prints each answer.\n"
          "\n"
          "  --data-dir DIR  the data folder whose " NODE_LIST_FILE_NAME
          " names the nodes (created from\n"
          "                  the built-in list, the local simulated network, when missing)\n"
          "  --udp           echo over UDP only\n"
          "  --tcp           echo over TCP only\n"
          "  --timeout MS    time to wait for each node, 1 to 120000 (default 3000)\n"
          "  --help          show this text\n");
}

// Runs one pass over one transport and prints a line per node in node order. Returns true only
// when every node answered with a valid proof.
bool echo_pass(const TransportOps* ops, int kind, uint32_t timeout_ms) {
  const char* name = kind == TRANSPORT_KIND_TCP ? "TCP" : "UDP";
  EchoAllResult results[TRANSPORT_NODE_COUNT];
  int answered = 0;
  if (echo_all_run(ops, kind, timeout_ms, results, &answered) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-echo-all: no transport\n");
    return false;
  }
  printf("Echo over %s:\n", name);
  for (const EchoAllResult& r : results) {
    NodeEndpoint endpoint;
    transport_node_get_endpoint(r.node, &endpoint);
    char where[96];
    snprintf(where, sizeof where, "%s:%u", endpoint.host, (unsigned)endpoint.port);
    // Goes by parsed, not answered: a reply whose proof fails still prints its status and proof
    // result, but is left out of the total below.
    if (r.parsed) {
      printf("  KALDU %2d  %-21s status %3u %-12s proof %-15s %4u ms\n", r.node, where, (unsigned)r.status,
             kaldu_status_name(r.status), kaldu_proof_result_name(r.proof_result), (unsigned)r.elapsed_ms);
    } else {
      printf("  KALDU %2d  %-21s no answer: %s (%u ms)\n", r.node, where, r.error, (unsigned)r.elapsed_ms);
    }
  }
  printf("  %d of %d nodes answered over %s\n", answered, TRANSPORT_NODE_COUNT, name);
  return answered == TRANSPORT_NODE_COUNT;
}

}  // namespace

int main(int argc, char** argv) {
  const char* data_dir = nullptr;
  // Each option switches the other transport off, so giving both leaves none; that is caught after
  // the loop.
  bool udp = true, tcp = true;
  uint32_t timeout_ms = kDefaultTimeoutMs;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
      // Steps over the value so the loop does not read it as an option. With no value after it,
      // the option falls through to the last branch and is reported there.
      data_dir = argv[++i];
    } else if (strcmp(argv[i], "--udp") == 0) {
      tcp = false;
    } else if (strcmp(argv[i], "--tcp") == 0) {
      udp = false;
    } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      unsigned long ms = strtoul(argv[++i], &end, 10);
      // A value too large sets errno, "30s" leaves end at the "s", and an empty value reads as 0.
      // "-5" wraps to a huge number and fails the upper limit.
      if (errno || !end || *end || ms == 0 || ms > 120000) {
        fprintf(stderr, "ombrix-echo-all: bad timeout: %s\n", argv[i]);
        // A bad command line exits with 2, which keeps it apart from the 1 of a failed run.
        return 2;
      }
      timeout_ms = (uint32_t)ms;
    } else {
      fprintf(stderr, "ombrix-echo-all: unknown option or missing value: %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  if (!udp && !tcp) {
    fprintf(stderr, "ombrix-echo-all: --udp and --tcp together leave nothing to echo\n");
    usage(stderr);
    return 2;
  }

  log_init();
  if (data_dir) {
    if (file_io_make_dir(data_dir, false) != RESULT_SUCCESS) {
      fprintf(stderr, "ombrix-echo-all: cannot create %s: %s\n", data_dir, strerror(errno));
      return 1;
    }
    // Must come before platform_data_dir is asked below, so that the log and the printed list path
    // use this folder.
    platform_set_data_dir(data_dir);
  }
  char dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(dir);
  // Also covers the default folder, when --data-dir was not given.
  if (dir[0] == '\0' || file_io_make_dir(dir, false) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-echo-all: no usable data folder\n");
    return 1;
  }
  // The transport's own log lines go to the data folder, not the screen.
  std::string log_path = std::string(dir) + "/main.log";
  // Opened before the transport starts, so that its first lines land in the file.
  log_open_file(log_path.c_str());

  TransportOps ops;
  if (transport_get_ops(&ops) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-echo-all: the transport did not start\n");
    return 1;
  }
  printf("ombrix-echo-all: node list %s/%s\n", dir, NODE_LIST_FILE_NAME);

  bool all = true;
  // The pass stands left of && so that it runs whatever `all` holds; the other way round, a failed
  // UDP pass would skip TCP.
  if (udp) all = echo_pass(&ops, TRANSPORT_KIND_UDP, timeout_ms) && all;
  if (tcp) all = echo_pass(&ops, TRANSPORT_KIND_TCP, timeout_ms) && all;

  // Released while the log is still open, so anything logged on the way out can be written.
  transport_release_ops();  // saves the echo times
  log_shutdown();
  return all ? 0 : 1;
}
