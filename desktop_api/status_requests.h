// Four small status requests of the in-process binding: the Default
// wallet's balance, the mail store's folder counts, the mailbox identity and
// the two start-up flags of the data-folder guard. Each follows the request
// rules (desktop_request_rules.h) and returns the code it stores in the result.
#pragma once

#include <cstdint>

#include "desktop_api/desktop_api_context.h"
#include "desktop_api/wallet_identity.h"

struct FolderCounts;

enum { API_IDENTITY_ADDRESS_SIZE = 64 };

struct ApiIdentityStatus {
  uint32_t confirmed;
  char address[API_IDENTITY_ADDRESS_SIZE];
  uint32_t serial_number;
  uint32_t klass;
};

struct ApiStartupFlags {
  int32_t identity_coin_present;
  int32_t window_settings_present;
};

// With the mail database closed: 0 and an empty balance.
DesktopApiCode desktop_api_wallet_balance(DesktopApiContext* ctx, WalletBalance* out, DesktopApiResult* result);
// With the mail database closed: 0 and zero counts.
DesktopApiCode desktop_api_folder_counts(DesktopApiContext* ctx, FolderCounts* out, DesktopApiResult* result);
DesktopApiCode desktop_api_identity_status(DesktopApiContext* ctx, ApiIdentityStatus* out, DesktopApiResult* result);
// Does not look at the locked flag.
DesktopApiCode desktop_api_startup_flags(DesktopApiContext* ctx, int32_t* identity_coin_present,
                                         int32_t* window_settings_present, DesktopApiResult* result);
