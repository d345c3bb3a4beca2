/*
 * Sends and claims payments that travel as a locker code inside a tell. Sending reserves a funded
 * locker, puts its code in a tell and hands that to a beacon; the verdict decides whether the
 * reservation is consumed, the tell queued for retry or the locker released. Claiming takes the
 * code from a stored tell, downloads the locker into the wallet and records the total on the tell.
 * The download receipt links these last two steps: while it exists, a new claim records the
 * earlier download instead of downloading again.
 */
#include "mail/payments.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "coins/locker_download.h"
#include "coins/wallet_folders.h"
#include "core/log.h"
#include "core/node_list.h"
#include "core/transport_slot.h"
#include "directory/mail_identity.h"
#include "mail/contacts.h"
#include "mail/locker_funding.h"
#include "mail/mail_db.h"
#include "mail/send_bookkeeping.h"
#include "mail/tell_payments.h"
#include "mail/tell_send.h"

namespace {

// Value of one coin in units, 10 to the power dn + 8: dn -8 gives 1, dn 0 gives 100000000. The
// highest accepted denomination, 11, gives 10^19, which still fits in 64 unsigned bits; 12 would
// not.
uint64_t coin_value(int dn) {
  uint64_t v = 1;
  for (int e = 0; e < dn + 8; e++) v *= 10;
  return v;
}

// Records the claim of `total_units` on the tell, then drops the locker's
// download receipt (kept until the record is written, so a failed record
// is matched again next time).
CoreResult record_claim(const char* wallet, const char* code, const uint8_t guid[16], PaymentClaimResult* result) {
  // The tell stores a signed amount, so a larger total is capped at INT64_MAX instead of turning
  // negative.
  CoreResult rc = tell_set_payment(guid, (int64_t)(result->total_units > INT64_MAX ? INT64_MAX : result->total_units));
  // Here RESULT_NOT_FOUND is taken to mean that another claim set the status first, so the receipt
  // has done its work and can go.
  if (rc == RESULT_NOT_FOUND) {
    result->already_claimed = result->status_recorded = 1;
    log_info(LOG_CMD, "OMBRIX-PAYMENT claim status already persisted concurrently");
    locker_download_receipt_remove(wallet, code);
    return RESULT_SUCCESS;
  }
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "OMBRIX-PAYMENT claim status persistence failed: %s", core_result_name(rc));
    // The coins are already in the wallet, so the claim still succeeds. status_recorded stays 0 to
    // tell the caller, and the receipt is kept.
    return RESULT_SUCCESS;
  }
  result->status_recorded = 1;
  locker_download_receipt_remove(wallet, code);
  return RESULT_SUCCESS;
}

// Wipes the identity key (it holds ANs) on every way out.
struct IdentityKey {
  // Value-initialized so that the destructor has a defined object to clear even when the identity
  // lookup fails.
  EncryptionKeyCoin key{};
  ~IdentityKey() { encryption_key_result_clear(&key); }
};

}  // namespace

// Sends a payment to the recipient rdn.rsn. RESULT_SUCCESS means the beacon accepted the tell; a
// tell queued for retry returns RESULT_ERROR with result->queued set, so callers must look at
// both. From the moment a locker is reserved, each later exit has to either release or consume it.
CoreResult ombrix_payment_send(const char* wallet, int8_t rdn, uint32_t rsn, uint64_t amount, uint8_t purpose,
                               PaymentSendResult* result) {
  if (!wallet || !result || rdn < -8 || rdn > 11 || rsn == 0) return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  log_info(LOG_CMD, "OMBRIX-PAYMENT send start: to=DN%d.%u amount_units=%llu purpose=%u", rdn, rsn,
           (unsigned long long)amount, purpose);
  if (amount < PAYMENT_MIN_UNITS) {
    snprintf(result->message, sizeof result->message, "Payment amount is below the minimum of %llu TK", 500ull);
    log_warn(LOG_CMD, "OMBRIX-PAYMENT send rejected locally: %llu units below minimum %llu", (unsigned long long)amount,
             (unsigned long long)PAYMENT_MIN_UNITS);
    return RESULT_INVALID_PARAM;
  }
  LockerReservation r;
  const CoreResult acq = ombrix_pool_acquire_for_send(wallet, 0, nullptr, amount, &r);
  // Success without an inbox locker is no use for a payment, so it is reported as RESULT_ERROR.
  if (acq != RESULT_SUCCESS || !r.has_inbox) {
    snprintf(result->message, sizeof result->message, "%s", r.message[0] ? r.message : "Could not fund payment locker");
    log_warn(LOG_CMD, "OMBRIX-PAYMENT send funding failed: %s", result->message);
    return acq != RESULT_SUCCESS ? acq : RESULT_ERROR;
  }
  random_fill16(result->payment_guid);
  memcpy(result->locker_code, r.inbox_code, sizeof result->locker_code);
  locker_pool_stamp_file_guid(r.inbox_code, result->payment_guid);

  // Declared before ctx, which borrows the key, so it is destroyed after ctx.
  IdentityKey held;
  const EncryptionKeyCoin* identity = &held.key;
  const CoreResult idr = mail_identity_get(nullptr, &held.key, nullptr);
  if (idr != RESULT_SUCCESS || !identity->found || identity->serial_number == 0 || identity->denomination < -8 ||
      identity->denomination > 11) {
    locker_reservation_release_inbox(&r);
    snprintf(result->message, sizeof result->message, "Mailbox identity unavailable");
    log_warn(LOG_CMD, "OMBRIX-PAYMENT send failed: mailbox identity unavailable");
    return RESULT_NOT_FOUND;
  }
  // The primary beacon is the default; a contact's own choice replaces it when it is one of the
  // two known values.
  int beacon = TELL_BEACON_PRIMARY;
  if (ombrix_db_is_open()) {
    ContactRecord contact;
    if (contact_get(rsn, &contact) == RESULT_SUCCESS &&
        (contact.beacon == TELL_BEACON_PRIMARY || contact.beacon == TELL_BEACON_SECONDARY))
      beacon = contact.beacon;
  }
  result->beacon = (uint8_t)beacon;

  auto ctx = std::make_unique<TellContext>();
  // The zeros matter: header bytes not set below stay 0, and so does the tail of a locker code
  // shorter than 16 bytes.
  memset(ctx.get(), 0, sizeof(TellContext));
  memcpy(ctx->file_guid, result->payment_guid, 16);
  memcpy(ctx->locker_code, r.inbox_code, strnlen(r.inbox_code, 16));
  ctx->timestamp = (uint32_t)time(nullptr);
  ctx->tell_type = TELL_TYPE_PAYMENT;
  ctx->sender_denomination = identity->denomination;
  ctx->sender_serial_number = identity->serial_number;
  ctx->request_flag = 1;
  ctx->recipient_count = 1;
  // The last field packs both beacons, the primary in the low byte and the secondary in the high
  // byte.
  ctx->recipients[0] = TellRecipient{rsn, rdn, 0, (uint16_t)(TELL_BEACON_PRIMARY | TELL_BEACON_SECONDARY << 8)};
  ctx->enc_key = identity;
  ctx->inbox_fee_known = 1;
  // Numbers go into the header with the high byte first whatever the platform: serial number 1000
  // becomes 00 00 03 E8 in bytes 19 to 22. The timestamp follows the same order in bytes 24 to 27.
  uint8_t* h = ctx->header;
  memcpy(h, result->payment_guid, 16);
  h[16] = 0x00;
  h[17] = 0x06;
  h[18] = (uint8_t)identity->denomination;
  h[19] = (uint8_t)(identity->serial_number >> 24);
  h[20] = (uint8_t)(identity->serial_number >> 16);
  h[21] = (uint8_t)(identity->serial_number >> 8);
  h[22] = (uint8_t)identity->serial_number;
  h[23] = 1;
  h[24] = (uint8_t)(ctx->timestamp >> 24);
  h[25] = (uint8_t)(ctx->timestamp >> 16);
  h[26] = (uint8_t)(ctx->timestamp >> 8);
  h[27] = (uint8_t)ctx->timestamp;
  h[28] = TELL_TYPE_PAYMENT;
  memcpy(h + 30, ctx->locker_code, 16);
  h[50] = 2;
  h[59] = purpose;

  const TransportOps* transport = core_transport();
  if (!transport) {
    locker_reservation_release_inbox(&r);
    log_error(LOG_CMD, "OMBRIX-PAYMENT send failed: transport unavailable");
    snprintf(result->message, sizeof result->message, "Transport unavailable");
    return RESULT_ERROR;
  }
  TellVerdict v;
  // The result code is just logged; what happens to the locker depends on the verdict in v.
  const CoreResult tr = tell_send_to_beacon(ctx.get(), beacon, identity->an, transport, nullptr, &v);
  result->tell_status = v.status;
  result->beacon = v.node;
  log_info(LOG_CMD, "OMBRIX-PAYMENT tell beacon=%u result=%s status=0x%02X attempts=%d", v.node, core_result_name(tr),
           v.status, v.attempts);
  if (v.accepted) {
    locker_reservation_consume_inbox(&r);
    result->sent = 1;
  } else {
    // A status from the beacon takes precedence: 167 may be retried, any other nonzero status may
    // not, whatever v.permanent says. With status 0 the permanent flag decides.
    const bool retryable = v.status != 0 ? v.status == 167 : !v.permanent;
    bool queued = false;
    if (retryable && ombrix_db_is_open()) {
      std::vector<uint8_t> blob(TELL_CONTEXT_BLOB_SIZE);
      size_t length = 0;
      // Both steps must succeed. If the tell can't be stored or inserted, there will be no retry
      // and the locker is released below.
      queued = tell_context_blob_store(ctx.get(), blob.data(), blob.size(), &length) == RESULT_SUCCESS &&
               pending_tell_insert(result->payment_guid, rsn, rdn, beacon, blob.data(), length, "payment tell retry") ==
                   RESULT_SUCCESS;
    }
    if (queued) {
      // The queued tell still carries this locker code, so the locker must not go back for another
      // send.
      locker_reservation_consume_inbox(&r);
      result->queued = 1;
      log_info(LOG_CMD, "OMBRIX-PAYMENT tell queued for retry");
    } else {
      locker_reservation_release_inbox(&r);
    }
    snprintf(result->message, sizeof result->message, "Payment tell failed (status 0x%02X)", v.status);
  }
  // The key belongs to held, so the context gives up its borrowed pointer.
  ctx->enc_key = nullptr;
  // Failed and queued sends are entered too, with the status that came back.
  if (ombrix_db_is_open()) {
    uint8_t key[16] = {};
    memcpy(key, r.inbox_code, strnlen(r.inbox_code, 16));
    sent_payment_insert(result->payment_guid, rsn, rdn, (int64_t)amount, purpose, key, v.status,
                        (int64_t)time(nullptr));
  }
  return v.accepted ? RESULT_SUCCESS : RESULT_ERROR;
}

// Claims the payment attached to a tell. Already claimed or refunded tells return success with the
// matching flag and touch no locker. Otherwise the order is: finish old downloads, look for a
// receipt, download, then record.
CoreResult ombrix_payment_claim(const char* wallet, const uint8_t guid[16], PaymentClaimResult* result) {
  if (!result || !wallet || !guid || !ombrix_db_is_open()) return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  uint8_t code_bytes[TELL_LOCKER_CODE_SIZE];
  int32_t status = 0;
  CoreResult rc = tell_get_payment_status(guid, code_bytes, &status);
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "OMBRIX-PAYMENT claim lookup failed: %s", core_result_name(rc));
    return rc;
  }
  if (status == TELL_PAYMENT_CLAIMED) {
    result->already_claimed = result->status_recorded = 1;
    log_info(LOG_CMD, "OMBRIX-PAYMENT claim skipped: already claimed");
    return RESULT_SUCCESS;
  }
  if (status == TELL_PAYMENT_REFUNDED) {
    result->refunded = result->status_recorded = 1;
    log_info(LOG_CMD, "OMBRIX-PAYMENT claim skipped: already refunded");
    return RESULT_SUCCESS;
  }
  // One byte longer than the stored code, so the text stays terminated at full length. Trailing
  // spaces and zeros are then cut off: a code padded with three spaces ends three bytes shorter,
  // and pure padding means no locker.
  char code[TELL_LOCKER_CODE_SIZE + 1] = {};
  memcpy(code, code_bytes, TELL_LOCKER_CODE_SIZE);
  size_t len = TELL_LOCKER_CODE_SIZE;
  while (len > 0 && (code[len - 1] == ' ' || code[len - 1] == 0)) code[--len] = 0;
  if (len == 0) {
    log_warn(LOG_CMD, "OMBRIX-PAYMENT claim skipped: no locker attached");
    return RESULT_NOT_FOUND;
  }
  // Downloads a stop left behind are finished first; each leaves the receipt
  // of its own locker, so only this locker's receipt counts for this claim.
  int resolved = 0;
  rc = locker_download_recover(wallet, &resolved);
  // Incomplete recovery doesn't end the claim; this locker may still have a receipt or be open to
  // download.
  if (rc != RESULT_SUCCESS) log_warn(LOG_CMD, "OMBRIX-PAYMENT claim recovery incomplete: %s", core_result_name(rc));
  if (resolved > 0) log_info(LOG_CMD, "OMBRIX-PAYMENT claim finished %d earlier download(s)", resolved);
  uint64_t finished_units = 0;
  if (locker_download_receipt_read(wallet, code, &finished_units) == RESULT_SUCCESS) {
    log_info(LOG_CMD, "OMBRIX-PAYMENT claim: this locker was downloaded earlier; recording it");
    result->total_units = finished_units;
    return record_claim(wallet, code, guid, result);
  }
  result->download_attempted = 1;
  LockerDownloadResult dl;
  memset(&dl, 0, sizeof dl);
  rc = locker_download(wallet, code, nullptr, &dl);
  result->nodes_answered = dl.success_count;
  result->coins_downloaded = dl.coin_count;
  result->coins_saved = dl.saved_count;
  for (int i = 0; i < dl.coin_count; i++) {
    const uint64_t v = coin_value(dl.coins[i].denomination);
    // Adding stops at UINT64_MAX instead of wrapping around to a small total.
    result->total_units = result->total_units > UINT64_MAX - v ? UINT64_MAX : result->total_units + v;
  }
  // Copied out first because the next line frees the download result.
  const int downloaded = dl.coin_count, saved = dl.saved_count, answered = dl.success_count;
  locker_download_result_free(&dl);
  // The download call can succeed with too few nodes behind it, so the quorum is checked as well.
  // The counts in result are already filled in for the caller.
  if (rc != RESULT_SUCCESS || answered < COIN_NODE_QUORUM) {
    log_warn(LOG_CMD, "OMBRIX-PAYMENT claim download failed: kaldu_ok=%d result=%s", answered,
             core_result_name(rc != RESULT_SUCCESS ? rc : RESULT_ERROR));
    return rc != RESULT_SUCCESS ? rc : RESULT_ERROR;
  }
  // Recorded only with every coin in the wallet; else the journal finishes it.
  if (downloaded > 0 && saved < downloaded) {
    log_error(LOG_CMD, "OMBRIX-PAYMENT claim saved %d of %d downloaded coins", saved, downloaded);
    // Returning before record_claim leaves the tell unclaimed, so a later claim can pick up the
    // remaining coins.
    return RESULT_ERROR;
  }
  // A download that went on with an earlier journal of this locker returns
  // only the coins it filed now; the receipt holds all the journal filed.
  if (downloaded > 0 && locker_download_receipt_read(wallet, code, &finished_units) == RESULT_SUCCESS &&
      finished_units > result->total_units)
    result->total_units = finished_units;
  return record_claim(wallet, code, guid, result);
}
