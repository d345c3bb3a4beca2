// The mail side of the simulated nodes, started and stopped as one: beacons
// with their Tell command, directory records, key exchange, object commands
// and stripe downloads. ombrix-testnet and the facade's test world run the
// same set; coins and lockers stay with their callers.
//
// Threads: start, shutdown and free belong to the thread that owns the
// network; the services themselves answer on the network's workers.
#pragma once

#include "core/result.h"
#include "testnet/testnet.h"

struct BeaconService;
struct BeaconServiceKnobs;
struct BeaconTellService;
struct DirectoryService;
struct DownloadService;
struct JkxService;
struct ObjectService;

// Owned by the caller's copy; null where not started.
struct TestnetMailServices {
  BeaconService* beacons = nullptr;
  BeaconTellService* tells = nullptr;
  DirectoryService* directory = nullptr;
  JkxService* jkx = nullptr;
  ObjectService* objects = nullptr;
  DownloadService* stripes = nullptr;
};

// Starts every service on `net`; the object service keeps its stores under
// `objects_dir`, the beacons use `knobs` (null: their defaults). The first
// failing start's answer; what did start stays in *services for the free.
CoreResult testnet_mail_services_start(Testnet* net, const BeaconServiceKnobs* knobs, const char* objects_dir,
                                       TestnetMailServices* services);
// Before testnet_stop: ends the beacons' held Pings so the workers can finish.
void testnet_mail_services_shutdown(TestnetMailServices* services);
// After testnet_stop (nothing calls the handlers any more): frees every
// service and clears the pointers. Quiet on an empty set.
void testnet_mail_services_free(TestnetMailServices* services);
