// Setup actions: the first-run wizard and the security screens drive the
// core through one request, which dispatches by kind: unlock with the coin
// password, encrypt or decrypt every coin file, adopt a mailbox identity
// coin, heal the identity, download a locker, open offline and lock. Most
// kinds forward to the security and wallet requests; adopting an identity
// coin lives here. Identity heal (kind 4) is not offered yet: it answers
// like an unknown kind.
//
// While locked or offline-unconfirmed only unlock, open offline and lock
// run. Adoption holds the operation mutex for the whole action, so it never
// runs beside the boot sequence's or sync's start of receiving. Called on
// the GUI job thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"

// Kinds (the GUI sends these numbers: never renumber).
enum : int32_t {
  SETUP_LOAD_PASSWORD = 1,
  SETUP_ENCRYPT_ALL = 2,
  SETUP_ADOPT_IDENTITY = 3,
  SETUP_IDENTITY_HEAL = 4,
  SETUP_LOCKER_DOWNLOAD = 5,
  SETUP_DECRYPT_ALL = 6,
  SETUP_OPEN_OFFLINE = 7,
  SETUP_LOCK_NOW = 8,
};
typedef int32_t SetupActionKind;

struct CryptAllResult;

struct ApiSetupAction {
  SetupActionKind kind;
  CryptAllResult* counts;  // kinds 2 and 6: the bulk counts (optional)
  const char* password;    // kind 1
  const char* locker_key;  // kind 5
};

// Returns the code it stores; `text` (optional) gets the success text.
DesktopApiCode desktop_api_setup_action(DesktopApiContext* context, const ApiSetupAction* action, char* text,
                                        size_t text_size, DesktopApiResult* result);
