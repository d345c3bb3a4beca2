// Payments between mailboxes. The payer puts the amount into an inbox-fee
// locker (from the pool or funded now) and tells the recipient's beacon node
// (type 3 tell carrying the locker code); the recipient claims the payment by
// downloading that locker into its wallet. Both run on the caller's thread.
// Locker codes are never logged.
//
// The sender is the mailbox identity coin of the registered Mail wallet (else
// the default wallets folder's), read with mail_identity_get, wherever the
// paying wallet is registered.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "transfer/object_cmd.h"

enum : uint64_t { PAYMENT_MIN_UNITS = 50000000000ull };  // 500 TK

struct PaymentSendResult {
  uint8_t sent;
  uint8_t queued;
  uint8_t payment_guid[16];
  char locker_code[16];
  uint8_t tell_status;
  uint8_t beacon;
  char message[256];
};

struct PaymentClaimResult {
  uint8_t already_claimed;
  uint8_t refunded;
  uint8_t status_recorded;
  uint8_t download_attempted;
  int32_t nodes_answered;
  int32_t coins_downloaded;
  int32_t coins_saved;
  uint64_t total_units;
};

// 0 tell accepted; 1 tell failed (see `queued`) or funding failed; 4 bad
// arguments or an amount below the minimum; 11 no usable identity; a pool
// or funding code when the locker could not be had.
CoreResult ombrix_payment_send(const char* wallet, int8_t recipient_dn, uint32_t recipient_sn, uint64_t amount_units,
                               uint8_t purpose, PaymentSendResult* result);
// 0 claimed now or before, or refunded; RESULT_INVALID_PARAM missing arguments or closed
// database; 11 the tell has no locker; a lookup or download code, or 1.
// The claim is recorded only once every downloaded coin is in the wallet;
// otherwise the download journal stays for the next attempt. A download of
// this locker finished elsewhere (boot recovery, an earlier claim) is found
// by its locker code (the download receipt), never by the wallet's total.
CoreResult ombrix_payment_claim(const char* wallet, const uint8_t guid[16], PaymentClaimResult* result);
