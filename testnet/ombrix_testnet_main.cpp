// ombrix-testnet: the whole simulated world on one loopback address until
// SIGINT or SIGTERM: the 25 nodes with their commands (coins, lockers,
// conversion, directory, beacons and tells, key exchange, objects and
// stripes), the nodes' HTTPS file service and the content-server double,
// each on its own port, printed at start. It can keep the nodes' coin state
// in a folder across restarts, write the node list of the network for the
// client programs, and issue coins into a folder the way a user receives
// them. --help lists the options.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "coins/gate_hooks.h"
#include "core/fs_durable.h"
#include "core/node_list.h"
#include "core/number_text.h"
#include "core/units.h"
#include "testnet/coin_service.h"
#include "testnet/content_server.h"
#include "testnet/convert_service.h"
#include "testnet/credit_service.h"
#include "testnet/download_site.h"
#include "testnet/file_service.h"
#include "testnet/jkx_service.h"
#include "testnet/legacy_coins.h"
#include "testnet/locker_service.h"
#include "testnet/mail_services.h"
#include "testnet/node_state.h"
#include "testnet/object_service.h"
#include "testnet/testnet.h"
#include "testnet/themes_service.h"

namespace {

const char kDefaultAddress[] = "127.0.0.1";  // the built-in node list names these
constexpr long kMaxIssue = 100000;
// A hosting operator's coins: hosting needs a mailbox of class 3 or higher.
constexpr long kOperatorMailboxDenomination = 3, kOperatorKeyDenomination = 4;

void usage(FILE* out) {
  fprintf(out,
          "usage: ombrix-testnet [options]\n"
          "Runs the simulated world on one loopback address until Ctrl-C (SIGINT) or SIGTERM: 25 KALDU\n"
          "nodes (coins, lockers, directory, beacons, key exchange, objects), their HTTPS file\n"
          "service and the content-server double, each port printed at start.\n"
          "\n"
          "  --address 127.X.Y.Z  loopback address to listen on (default 127.0.0.1)\n"
          "  --base-port N        node i listens on port N + i, UDP and TCP (default 50000)\n"
          "  --state-dir DIR      keep the nodes' coin state in DIR: read at start, saved on every\n"
          "                       change, so wallets outlive a restart of the network\n"
          "  --data-dir DIR       write DIR/" NODE_LIST_FILE_NAME
          " naming this network, for client programs run\n"
          "                       with --data-dir DIR\n"
          "  --issue N            issue N new coins at start, under serial numbers never issued\n"
          "                       before from the state folder, from a block of serial numbers\n"
          "                       no other world on this machine issues from (needs --state-dir)\n"
          "  --denomination DN    denomination of the issued coins, -8 to 11: a coin is worth\n"
          "                       10^DN TK (default 0: 1 TK)\n"
          "  --into FOLDER        where the issued coin files go (default DIR/Received of\n"
          "                       --data-dir)\n"
          "  --legacy GEN         --issue N issues N legacy coins instead, as one file: GEN 1 a TKv1\n"
          "                       .stack file (1 TK each), GEN 2 a TKv2 .bin file (85.125 TK each);\n"
          "                       legacy coins are not kept in the state folder\n"
          "  --file-service-address 127.X.Y.Z\n"
          "                       run the HTTPS file service on this loopback address (ports\n"
          "                       44300-44324) instead of --address, e.g. 127.0.0.1 where the\n"
          "                       hosting connectivity test looks by default\n"
          "  --themes-address 127.X.Y.Z\n"
          "                       run the themes service on this loopback address (port 44390)\n"
          "                       instead of --address, e.g. 127.0.0.1 where the desktop program\n"
          "                       looks for the theme catalogue\n"
          "  --operator FOLDER    issue a server operator's coins into FOLDER (a Mail wallet's Bank):\n"
          "                       a mailbox coin of class 3 (1,000 TK) and a key coin of class 4\n"
          "                       (needs --state-dir)\n"
          "  --lie NODE:HOW       node NODE (0-24, or 25 for the content-server double) lies about the\n"
          "                       objects it holds: HOW is keep-crc (bits flipped so the file keeps\n"
          "                       its CRC-32), other (another object of the same size) or digest (a\n"
          "                       SHA-256 that is not its bytes'); may be given more than once\n"
          "  --help               show this text\n");
}

bool write_node_list(const Testnet* net, const std::string& data_dir) {
  if (fs_mkdir_p(data_dir.c_str(), 0700) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-testnet: cannot create %s: %s\n", data_dir.c_str(), strerror(errno));
    return false;
  }
  const std::string path = data_dir + "/" NODE_LIST_FILE_NAME;
  if (testnet_write_node_list(net, path.c_str()) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-testnet: cannot write %s\n", path.c_str());
    return false;
  }
  printf("Node list: %s\n", path.c_str());
  return true;
}

// Issues the coins --issue asks for into their folder, saying what it issued;
// false (said on stderr) when it cannot.
bool issue_coins(TestnetCoinService* coins, TestnetState* state, long issue, long legacy, long denomination,
                 const std::string& into) {
  CoreResult rc;
  if (legacy != 0) {
    // Legacy coins live only in memory: their serial numbers start at 1 each run.
    const bool tkv1 = legacy == TESTNET_LEGACY_TKV1;
    const std::string path = into + (tkv1 ? "/legacy-tkv1.stack" : "/legacy-tkv2.bin");
    rc = testnet_issue_legacy_coins(coins, (uint8_t)legacy, 1, (size_t)issue, path.c_str(), nullptr);
    if (rc != RESULT_SUCCESS) {
      fprintf(stderr, "ombrix-testnet: cannot issue legacy coins into %s (result %d)\n", path.c_str(), (int)rc);
      return false;
    }
    printf("Issued %ld %s coins (serial numbers 1-%ld) into %s\n", issue, tkv1 ? "TKv1" : "TKv2", issue, path.c_str());
    return true;
  }
  uint32_t first = 0;
  rc = testnet_state_issue(state, (int8_t)denomination, (size_t)issue, into.c_str(), &first);
  if (rc == RESULT_INVALID_PARAM) {
    fprintf(stderr, "ombrix-testnet: the state folder's block of serial numbers has no room for %ld more coins\n",
            issue);
    return false;
  }
  if (rc != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-testnet: cannot issue coins into %s (result %d)\n", into.c_str(), (int)rc);
    return false;
  }
  uint64_t units = 1;
  for (long k = -8; k < denomination; k++) units *= 10;
  char value[64];
  units_format(units, value, sizeof value);
  printf("Issued %ld coins of %s TK (serial numbers %u-%u) into %s\n", issue, value, first,
         (unsigned)(first + issue - 1), into.c_str());
  return true;
}

// The services beside the coin commands: the mail side of the nodes, the
// nodes' HTTPS file service and the content-server double.
struct World {
  TestnetMailServices mail;
  FileService* files = nullptr;
  ContentServerDouble* content = nullptr;
};

// The double's server coin: a fixed identity the nodes are told about, with
// its key-exchange secrets set on every node.
constexpr int8_t kContentServerDenomination = 2;
constexpr uint32_t kContentServerSerial = 0x1234;
constexpr uint8_t kContentServerKeyId = 2;

bool content_server_begin(Testnet* net, World* world) {
  uint8_t an[TESTNET_NODE_COUNT][16];
  for (int i = 0; i < TESTNET_NODE_COUNT; i++)
    for (int j = 0; j < 16; j++) an[i][j] = (uint8_t)(0x21 + i * 16 + j);
  if (testnet_register_coin(net, kContentServerDenomination, kContentServerSerial, an) != RESULT_SUCCESS) return false;
  ContentServerOptions so;
  return content_server_options_for_coin(&so, testnet_address(net), kContentServerDenomination, kContentServerSerial,
                                         kContentServerKeyId) == RESULT_SUCCESS &&
         jkx_service_set_secrets(world->mail.jkx, so.cs_id, so.key_id, so.secrets) == RESULT_SUCCESS &&
         content_server_start(&so, &world->content) == RESULT_SUCCESS &&
         object_service_attach(world->mail.objects, world->content) == RESULT_SUCCESS;
}

// Starts the world's services and prints where each listens; false (said on
// stderr) when one cannot start.
bool world_start(Testnet* net, const std::string& objects_dir, const std::string& file_address, World* world) {
  if (testnet_mail_services_start(net, nullptr, objects_dir.c_str(), &world->mail) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-testnet: cannot start the directory, beacon, key-exchange and object commands\n");
    return false;
  }
  FileServiceOptions fo{};
  fo.ip = file_address.empty() ? testnet_address(net) : file_address.c_str();
  // The connectivity probe finds a tested server on the world's own address.
  fo.probe_ip = testnet_address(net);
  if (testnet_file_service_start(&fo, &world->files) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-testnet: cannot start the HTTPS file service on %s ports %d-%d (taken?)\n", fo.ip,
            (int)FILE_SERVICE_PORT_BASE_DEFAULT, (int)FILE_SERVICE_PORT_BASE_DEFAULT + TESTNET_NODE_COUNT - 1);
    return false;
  }
  if (!content_server_begin(net, world)) {
    fprintf(stderr, "ombrix-testnet: cannot start the content-server double\n");
    return false;
  }
  const int file_base = testnet_file_service_port_base(world->files);
  char ca[600] = "";
  testnet_tls_ca_path(ca, sizeof ca);
  printf("HTTPS file service: %s ports %d-%d (CA certificate %s)\n", testnet_file_service_ip(world->files), file_base,
         file_base + TESTNET_NODE_COUNT - 1, ca);
  printf("Content server: %s port %u (server coin %d.%u)\n", content_server_address(world->content),
         (unsigned)content_server_port(world->content), (int)kContentServerDenomination, kContentServerSerial);
  printf("Objects: stored under %s\n", objects_dir.c_str());
  return true;
}

void world_stop(World* world) {
  content_server_stop(world->content);
  testnet_file_service_stop(world->files);
  testnet_mail_services_shutdown(&world->mail);
}

// After the network stopped: nothing calls the handlers any more.
void world_free(World* world) { testnet_mail_services_free(&world->mail); }

// The command line.
struct Args {
  TestnetOptions options;
  std::string state_dir, data_dir, into, operator_into, file_service_address, themes_address;
  long issue = 0, denomination = 0, legacy = 0;
  std::vector<std::pair<int, uint8_t>> lies;  // node, OBJECT_LIE_*
};

// "NODE:HOW" of --lie; false when it is not one.
bool parse_lie(const char* text, std::pair<int, uint8_t>* out) {
  const char* colon = strchr(text, ':');
  long node = 0;
  if (!colon ||
      !number_text_parse_long(std::string(text, size_t(colon - text)).c_str(), 0, OBJECT_SERVICE_SERVER_STORE, &node))
    return false;
  const std::string how = colon + 1;
  const uint8_t lie = how == "keep-crc" ? OBJECT_LIE_KEEP_CRC
                      : how == "other"  ? OBJECT_LIE_OTHER_OBJECT
                      : how == "digest" ? OBJECT_LIE_DIGEST
                                        : OBJECT_LIE_NONE;
  if (lie == OBJECT_LIE_NONE) return false;
  *out = {int(node), lie};
  return true;
}

// Reads and checks the command line: -1 to go on, else the exit code.
int parse_args(int argc, char** argv, Args* args) {
  TestnetOptions& options = args->options;
  testnet_options_init(&options);
  snprintf(options.address, sizeof options.address, "%s", kDefaultAddress);
  std::string &state_dir = args->state_dir, &data_dir = args->data_dir, &into = args->into;
  long &issue = args->issue, &denomination = args->denomination, &legacy = args->legacy;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    const bool has_value = i + 1 < argc;
    long v = 0;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(arg, "--address") == 0 && has_value) {
      const char* a = argv[++i];
      if (strlen(a) >= sizeof options.address) {
        fprintf(stderr, "ombrix-testnet: address too long: %s\n", a);
        return 2;
      }
      snprintf(options.address, sizeof options.address, "%s", a);
    } else if (strcmp(arg, "--base-port") == 0 && has_value) {
      if (!number_text_parse_long(argv[++i], 1, 65535 - (TESTNET_NODE_COUNT - 1), &v)) {
        fprintf(stderr, "ombrix-testnet: bad base port: %s\n", argv[i]);
        return 2;
      }
      options.base_port = (uint16_t)v;
    } else if (strcmp(arg, "--state-dir") == 0 && has_value) {
      state_dir = argv[++i];
    } else if (strcmp(arg, "--data-dir") == 0 && has_value) {
      data_dir = argv[++i];
    } else if (strcmp(arg, "--file-service-address") == 0 && has_value) {
      if (!testnet_is_loopback(argv[++i])) {
        fprintf(stderr, "ombrix-testnet: --file-service-address takes a loopback address 127.X.Y.Z: %s\n", argv[i]);
        return 2;
      }
      args->file_service_address = argv[i];
    } else if (strcmp(arg, "--themes-address") == 0 && has_value) {
      if (!testnet_is_loopback(argv[++i])) {
        fprintf(stderr, "ombrix-testnet: --themes-address takes a loopback address 127.X.Y.Z: %s\n", argv[i]);
        return 2;
      }
      args->themes_address = argv[i];
    } else if (strcmp(arg, "--lie") == 0 && has_value) {
      std::pair<int, uint8_t> lie;
      if (!parse_lie(argv[++i], &lie)) {
        fprintf(stderr, "ombrix-testnet: --lie takes NODE:keep-crc, NODE:other or NODE:digest: %s\n", argv[i]);
        return 2;
      }
      args->lies.push_back(lie);
    } else if (strcmp(arg, "--operator") == 0 && has_value) {
      args->operator_into = argv[++i];
    } else if (strcmp(arg, "--into") == 0 && has_value) {
      into = argv[++i];
    } else if (strcmp(arg, "--issue") == 0 && has_value) {
      if (!number_text_parse_long(argv[++i], 1, kMaxIssue, &issue)) {
        fprintf(stderr, "ombrix-testnet: --issue takes a count from 1 to %ld: %s\n", kMaxIssue, argv[i]);
        return 2;
      }
    } else if (strcmp(arg, "--legacy") == 0 && has_value) {
      if (!number_text_parse_long(argv[++i], TESTNET_LEGACY_TKV1, TESTNET_LEGACY_TKV2, &legacy)) {
        fprintf(stderr, "ombrix-testnet: --legacy takes 1 (TKv1) or 2 (TKv2): %s\n", argv[i]);
        return 2;
      }
    } else if (strcmp(arg, "--denomination") == 0 && has_value) {
      if (!number_text_parse_long(argv[++i], -8, 11, &denomination)) {
        fprintf(stderr, "ombrix-testnet: --denomination takes -8 to 11: %s\n", argv[i]);
        return 2;
      }
    } else {
      fprintf(stderr, "ombrix-testnet: unknown option or missing value: %s\n", arg);
      usage(stderr);
      return 2;
    }
  }
  if (into.empty() && !data_dir.empty()) into = data_dir + "/Received";
  if (issue > 0 && legacy == 0 && state_dir.empty()) {
    // Only a state folder remembers which serial numbers were issued.
    fprintf(stderr, "ombrix-testnet: --issue needs --state-dir DIR, where the issued serial numbers are counted\n");
    return 2;
  }
  if (issue > 0 && into.empty()) {
    fprintf(stderr, "ombrix-testnet: --issue needs --into FOLDER or --data-dir DIR\n");
    return 2;
  }
  if (!args->operator_into.empty() && state_dir.empty()) {
    fprintf(stderr, "ombrix-testnet: --operator needs --state-dir DIR, where the issued serial numbers are counted\n");
    return 2;
  }
  if (issue == 0 && !into.empty() && data_dir.empty()) {
    fprintf(stderr, "ombrix-testnet: --into is for --issue\n");
    return 2;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are blocked before anything else, so one that comes
  // during the set-up waits for sigwait instead of being lost (a shell's
  // background job inherits SIGINT ignored): the world then stops at once.
  // Every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Args args;
  const int exit_code = parse_args(argc, argv, &args);
  if (exit_code >= 0) return exit_code;
  TestnetOptions& options = args.options;
  const std::string &state_dir = args.state_dir, &data_dir = args.data_dir, &into = args.into;
  const long issue = args.issue, denomination = args.denomination, legacy = args.legacy;
  coins_install_gate_hooks();  // issued coin files go through the wallet write gate

  TestnetState* state = nullptr;
  if (!state_dir.empty()) {
    char message[TESTNET_STATE_MESSAGE_SIZE];
    if (testnet_state_open(state_dir.c_str(), &state, message) != RESULT_SUCCESS) {
      fprintf(stderr, "ombrix-testnet: %s\n", message);
      return 1;
    }
  }

  Testnet* net = nullptr;
  CoreResult rc = testnet_start(&options, &net);
  if (rc != RESULT_SUCCESS) {
    if (rc == RESULT_INVALID_PARAM) {
      fprintf(stderr, "ombrix-testnet: %s is not a loopback address\n", options.address);
    } else {
      fprintf(stderr, "ombrix-testnet: cannot listen on %s ports %u-%u\n", options.address, (unsigned)options.base_port,
              (unsigned)(options.base_port + TESTNET_NODE_COUNT - 1));
    }
    testnet_state_close(state);
    return rc == RESULT_INVALID_PARAM ? 2 : 1;
  }
  TestnetCoinService* coins = nullptr;
  TestnetLockerService* lockers = nullptr;
  TestnetConvertService* converts = nullptr;
  TestnetCreditService* credits = nullptr;
  int status = 0;
  if (testnet_coin_service_start(net, &coins) != RESULT_SUCCESS ||
      testnet_locker_service_start(net, &lockers) != RESULT_SUCCESS ||
      testnet_convert_service_start(net, coins, lockers, &converts) != RESULT_SUCCESS ||
      testnet_credit_service_install(converts, &credits) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-testnet: cannot start the coin, locker and conversion commands\n");
    status = 1;
  }
  if (status == 0 && state != nullptr) {
    if (testnet_state_attach(state, net) != RESULT_SUCCESS) {
      fprintf(stderr, "ombrix-testnet: cannot load the node state from %s\n", state_dir.c_str());
      status = 1;
    } else {
      printf("Node state: %s (%zu node entries; next serial number %u)\n", state_dir.c_str(),
             testnet_state_coin_count(state), testnet_state_next_serial(state));
    }
  }
  if (status == 0 && !data_dir.empty() && !write_node_list(net, data_dir)) status = 1;
  // The updater's download site serves DownloadSite of --data-dir (or of the working folder).
  const std::string site_folder = (data_dir.empty() ? std::string(".") : data_dir) + "/DownloadSite";
  const DownloadSiteOptions site_options{options.address, DOWNLOAD_SITE_PORT_DEFAULT, site_folder.c_str()};
  DownloadSite* site = nullptr;
  char ca[600] = "";
  if (status == 0 && testnet_download_site_start(&site_options, &site) == RESULT_SUCCESS &&
      testnet_tls_ca_path(ca, sizeof ca) == RESULT_SUCCESS)
    printf("Download site: %s serving %s (CA certificate %s)\n", testnet_download_site_root(site), site_folder.c_str(),
           ca);
  if (status == 0 && issue > 0 && !issue_coins(coins, state, issue, legacy, denomination, into)) status = 1;
  // The key coin's higher class sorts its file after the mailbox coin's, so
  // the mailbox stays the first coin of the wallet.
  if (status == 0 && !args.operator_into.empty() &&
      (fs_mkdir_p(args.operator_into.c_str(), 0700) != RESULT_SUCCESS ||
       !issue_coins(coins, state, 1, 0, kOperatorMailboxDenomination, args.operator_into) ||
       !issue_coins(coins, state, 1, 0, kOperatorKeyDenomination, args.operator_into)))
    status = 1;
  // Objects live with the node state when there is one, else in a folder of this run.
  std::string objects_dir = state_dir.empty() ? std::string() : state_dir + "/objects";
  char scratch[] = "/tmp/ombrix-testnet-objects-XXXXXX";
  if (objects_dir.empty() && mkdtemp(scratch) != nullptr) objects_dir = scratch;
  World world;
  if (status == 0 && (objects_dir.empty() || !world_start(net, objects_dir, args.file_service_address, &world)))
    status = 1;
  for (const auto& lie : args.lies) {
    if (status != 0) break;
    ObjectServiceKnobs knobs;
    object_service_knobs_init(&knobs);
    knobs.lie = lie.second;  // a forgery that keeps the CRC-32 whatever the stripe count
    if (object_service_set_knobs(world.mail.objects, lie.first, &knobs) != RESULT_SUCCESS) status = 1;
    printf("Node %d lies about the objects it holds\n", lie.first);
  }
  if (status == 0) {
    // The world's themes are served before the world says it is ready.
    ThemesService* themes = nullptr;
    const char* themes_ip = args.themes_address.empty() ? testnet_address(net) : args.themes_address.c_str();
    if (themes_service_start(themes_ip, 0, &themes) == RESULT_SUCCESS &&
        themes_service_publish_world(themes) != RESULT_SUCCESS) {
      themes_service_stop(themes);
      themes = nullptr;
    }
    printf("Themes service: %s\n", themes ? themes_service_base(themes) : "not started (port taken)");
    // A stop that came during the set-up: not ready, stopping.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM)) {
      printf("ombrix-testnet: %d nodes on %s ports %u-%u (UDP and TCP); stop with Ctrl-C\n", TESTNET_NODE_COUNT,
             testnet_address(net), (unsigned)testnet_node_port(net, 0),
             (unsigned)testnet_node_port(net, TESTNET_NODE_COUNT - 1));
      fflush(stdout);
    }
    int sig = 0;
    sigwait(&stop_signals, &sig);
    themes_service_stop(themes);
  }
  // Every change was saved before its answer; this catches the rest.
  if (state != nullptr && testnet_state_save(state) != RESULT_SUCCESS) status = 1;
  world_stop(&world);
  testnet_download_site_stop(site);
  testnet_stop(net);
  world_free(&world);
  if (objects_dir == scratch) {
    std::error_code ec;
    std::filesystem::remove_all(objects_dir, ec);
  }
  testnet_coin_service_free(coins);
  testnet_locker_service_free(lockers);
  testnet_convert_service_free(converts);
  testnet_credit_service_free(credits);
  testnet_state_close(state);
  if (status == 0) printf("ombrix-testnet: stopped\n");
  return status;
}
