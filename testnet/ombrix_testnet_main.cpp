// ombrix-testnet: runs the 25 simulated nodes on one loopback address until
// SIGINT or SIGTERM. Usage: ombrix-testnet [--address 127.x.y.z] [--base-port N]
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testnet/coin_service.h"
#include "testnet/locker_service.h"
#include "testnet/testnet.h"

static const char kDefaultAddress[] = "127.0.0.1";  // the built-in node list names these

static void usage() {
  fprintf(stderr, "usage: ombrix-testnet [--address 127.x.y.z] [--base-port N]\n");
}

int main(int argc, char** argv) {
  TestnetOptions options;
  testnet_options_init(&options);
  snprintf(options.address, sizeof options.address, "%s", kDefaultAddress);
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--address") == 0 && i + 1 < argc) {
      const char* a = argv[++i];
      if (strlen(a) >= sizeof options.address) {
        fprintf(stderr, "ombrix-testnet: address too long: %s\n", a);
        return 2;
      }
      snprintf(options.address, sizeof options.address, "%s", a);
    } else if (strcmp(argv[i], "--base-port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      long port = strtol(argv[++i], &end, 10);
      if (errno || !end || *end || port < 1 || port > 65535 - (TESTNET_NODE_COUNT - 1)) {
        fprintf(stderr, "ombrix-testnet: bad base port: %s\n", argv[i]);
        return 2;
      }
      options.base_port = (uint16_t)port;
    } else {
      usage();
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Testnet* net = nullptr;
  CoreResult rc = testnet_start(&options, &net);
  if (rc == RESULT_INVALID_PARAM) {
    fprintf(stderr, "ombrix-testnet: %s is not a loopback address\n", options.address);
    return 2;
  }
  if (rc != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-testnet: cannot listen on %s ports %u-%u\n", options.address,
            (unsigned)options.base_port, (unsigned)(options.base_port + TESTNET_NODE_COUNT - 1));
    return 1;
  }
  TestnetCoinService* coins = nullptr;
  if (testnet_coin_service_start(net, &coins) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-testnet: cannot start the coin commands\n");
    testnet_stop(net);
    return 1;
  }
  TestnetLockerService* lockers = nullptr;
  if (testnet_locker_service_start(net, &lockers) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-testnet: cannot start the locker commands\n");
    testnet_stop(net);
    testnet_coin_service_free(coins);
    return 1;
  }
  printf("ombrix-testnet: %d nodes on %s ports %u-%u (UDP and TCP); stop with Ctrl-C\n", TESTNET_NODE_COUNT,
         testnet_address(net), (unsigned)testnet_node_port(net, 0),
         (unsigned)testnet_node_port(net, TESTNET_NODE_COUNT - 1));
  fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  testnet_stop(net);
  testnet_coin_service_free(coins);
  testnet_locker_service_free(lockers);
  printf("ombrix-testnet: stopped\n");
  return 0;
}
