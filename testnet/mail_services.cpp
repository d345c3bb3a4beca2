/*
 * Starts, quiets and frees a fixed group of node services as one set, with the caller's struct
 * holding their handles. Start runs the services as a chain that stops at the first failure, and
 * free accepts the partly filled set this leaves. Shutdown touches only the beacons and belongs
 * before free, which clears the struct.
 */
#include "testnet/mail_services.h"

#include "testnet/beacon_service.h"
#include "testnet/beacon_tell.h"
#include "testnet/directory_service.h"
#include "testnet/download_service.h"
#include "testnet/jkx_service.h"
#include "testnet/object_service.h"

CoreResult testnet_mail_services_start(Testnet* net, const BeaconServiceKnobs* knobs, const char* objects_dir,
                                       TestnetMailServices* s) {
  if (!net || !objects_dir || !s) return RESULT_INVALID_PARAM;
  BeaconServiceKnobs defaults;
  beacon_service_knobs_init(&defaults);
  CoreResult rc = beacon_service_start(net, knobs ? knobs : &defaults, &s->beacons);
  // Each later start runs only while rc is still success, so handles after the failing one are not
  // written here.
  if (rc == RESULT_SUCCESS) rc = download_service_start(net, &s->stripes);
  if (rc == RESULT_SUCCESS) rc = beacon_tell_start(net, s->beacons, &s->tells);
  if (rc == RESULT_SUCCESS) rc = directory_service_start(net, &s->directory);
  if (rc == RESULT_SUCCESS) rc = jkx_service_start(net, &s->jkx);
  if (rc == RESULT_SUCCESS) rc = object_service_start(net, objects_dir, &s->objects);
  return rc;
}

void testnet_mail_services_shutdown(TestnetMailServices* s) {
  if (s && s->beacons) beacon_service_shutdown(s->beacons);
}

void testnet_mail_services_free(TestnetMailServices* s) {
  if (!s) return;
  // The tells read the beacons' store: they go first.
  if (s->tells) beacon_tell_free(s->tells);
  if (s->beacons) beacon_service_free(s->beacons);
  if (s->stripes) download_service_stop(s->stripes);
  if (s->directory) directory_service_stop(s->directory);
  if (s->jkx) jkx_service_stop(s->jkx);
  if (s->objects) object_service_stop(s->objects);
  *s = TestnetMailServices();
}
