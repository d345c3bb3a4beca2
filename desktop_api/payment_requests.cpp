/*
 * Turns the GUI's payment requests into calls on stored payment notifications and on the payment
 * sender and claimer, and packs the answers into fixed-size structs. Each request first passes an
 * admission check driven by its rule; a refusal there returns before this code has touched the
 * output struct. Listing, showing and marking work from the stored records, while sending and
 * claiming also need the transport and act on the Default wallet. Claiming and marking share one
 * lookup that tells an unknown message from one without a payment. No state is kept here between
 * calls.
 */
#include "desktop_api/payment_requests.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/mail_address.h"
#include "core/units.h"
#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/facade_values.h"
#include "desktop_api/inproc_context.h"
#include "mail/payments.h"
#include "mail/tell_payments.h"

namespace {

constexpr int kPayableClassMax = 4;  // giga; the top class is never paid

// The index is the class number, so the order matters and the table needs kPayableClassMax + 1
// entries.
const char* const kClassWords[] = {"bit", "byte", "kilo", "mega", "giga"};

// Unlike the other rules for stored payments, this one does not demand an open database, because a
// closed one must give an empty list rather than an error.
const DesktopRequestRule kListRule{"list payments args", DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_LIST,
                                   nullptr, nullptr, 0};

// Reads the payment of a message: 0 with locker and status, else the code set.
bool read_payment(const uint8_t guid[16], uint8_t locker[TELL_LOCKER_CODE_SIZE], int32_t* status,
                  DesktopApiResult* result, DesktopApiCode* code) {
  if (tell_get_payment_status(guid, locker, status) != RESULT_SUCCESS) {
    *code = desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, "email not found");
    return false;
  }
  // An all-zero locker code marks a message without a payment, so the GUID zero test serves for
  // the code too.
  if (!guid_is_set(locker)) {
    *code = desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "no payment attached to this email");
    return false;
  }
  return true;
}

}  // namespace

// Accepts an address only when two readings agree: the word after the first '@' and the general
// address parser. For "6060@byte" the word gives class 1, the parser must also report class 1, and
// serial 6060 is handed out. The serial is cleared first, so every refusal leaves it 0.
int desktop_payment_address_class(const char* address, uint32_t* serial_out) {
  if (serial_out != nullptr) *serial_out = 0;
  if (address == nullptr) return -1;
  const char* at = strchr(address, '@');
  if (at == nullptr) return -1;  // dotted forms carry the class in a group the serial would swallow
  int cls = -1;
  for (int i = 0; i <= kPayableClassMax; ++i)
    if (strcasecmp(at + 1, kClassWords[i]) == 0) cls = i;
  if (cls < 0) return -1;
  uint32_t serial = 0;
  uint8_t parsed_class = 0;
  // Serial 0 names no mailbox and is refused even when the text parses.
  if (mail_address_parse_quiet(address, &serial, &parsed_class) != RESULT_SUCCESS || serial == 0 ||
      parsed_class != cls)
    return -1;
  if (serial_out != nullptr) *serial_out = serial;
  return cls;
}

DesktopApiCode desktop_api_list_payments(DesktopApiContext* ctx, ApiPaymentRow* rows, int32_t capacity,
                                         int32_t* count_out, DesktopApiResult* result) {
  DesktopApiCode code = 0;
  if (!desktop_request_admit_rows(ctx, &kListRule, rows, capacity, count_out, result, &code)) return code;
  // With no room for rows the store is not queried at all.
  if (capacity == 0) return DESKTOP_API_OK;
  PaymentTellRow* list = nullptr;
  int count = 0;
  if (tell_list_payments(&list, &count, capacity) != RESULT_SUCCESS)
    return desktop_api_result_set(result, DESKTOP_API_FAILED, "list payments failed");
  for (int i = 0; i < count && i < capacity; ++i) {
    ApiPaymentRow& r = rows[i];
    // Clearing the row first leaves the sender address empty when the serial and class cannot be
    // formatted; the row is still listed.
    memset(&r, 0, sizeof r);
    memcpy(r.guid, list[i].guid, sizeof r.guid);
    r.sender_serial_number = list[i].sender_sn;
    r.sender_class = list[i].sender_denomination;
    r.timestamp = list[i].timestamp;
    r.purpose = list[i].purpose;
    r.status = list[i].status;
    r.amount_units = list[i].amount_units;
    char address[MAIL_ADDRESS_SIZE];
    if (mail_address_format(r.sender_serial_number, r.sender_class, address) == RESULT_SUCCESS)
      text_copy_bounded(r.sender_address, sizeof r.sender_address, address);
    *count_out = i + 1;
  }
  // The store allocates the array and this function owns it; the rows hold copies, so nothing
  // refers to it afterwards.
  free(list);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_payment_info(DesktopApiContext* ctx, const uint8_t guid[16], ApiPaymentInfo* out,
                                        DesktopApiResult* result) {
  static const DesktopRequestRule rule{"payment info args", DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_NEEDS_DB,
                                       nullptr, nullptr, 0};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, guid != nullptr && out != nullptr, result, &code)) return code;
  memset(out, 0, sizeof *out);
  // Set before the lookup, so that "email not found" leaves the unknown markers in place instead
  // of an amount and purpose of 0.
  out->amount_units = -1;
  out->purpose = 255;
  uint8_t locker[TELL_LOCKER_CODE_SIZE];
  int32_t status = 0, purpose = 255;
  int64_t amount = -1;
  if (tell_get_payment_details(guid, locker, &status, &amount, &purpose) != RESULT_SUCCESS)
    return desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, "email not found");
  // A message without a payment is a valid answer here, whereas claiming or marking it is an
  // error.
  out->has_payment = guid_is_set(locker) ? 1 : 0;
  out->status = status;
  out->claimable = out->has_payment && status != TELL_PAYMENT_CLAIMED && status != TELL_PAYMENT_REFUNDED ? 1 : 0;
  guid_printable(locker, out->locker_code);
  out->amount_units = amount;
  // A value outside one byte would wrap in the cast, 300 becoming 44, so it is reported as unknown
  // instead.
  out->purpose = purpose >= 0 && purpose <= 255 ? (uint8_t)purpose : 255;
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_payment_send(DesktopApiContext* ctx, const ApiPaymentRequest* request, ApiPaymentSent* out,
                                        DesktopApiResult* result) {
  static const DesktopRequestRule rule{"payment send args",
                                       DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_NEEDS_TRANSPORT, nullptr,
                                       nullptr, 0};
  DesktopApiCode code = 0;
  const bool args_ok = request != nullptr && out != nullptr && request->to_address != nullptr &&
                       request->to_address[0] != '\0';
  if (!desktop_request_admit(ctx, &rule, args_ok, result, &code)) return code;
  memset(out, 0, sizeof *out);
  uint32_t serial = 0;
  const int cls = desktop_payment_address_class(request->to_address, &serial);
  if (cls < 0) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "invalid to address");
  const double amount = request->amount_tk;
  const double units_exact = amount * double(UNITS_PER_TK);
  // The minimum is tested as a negated comparison because every comparison with NaN is false;
  // written as amount < minimum, NaN would pass.
  if (!(amount >= DESKTOP_PAYMENT_MIN_TK) || !(units_exact < 1.8e19) ||
      (uint64_t)llround(units_exact) < PAYMENT_MIN_UNITS)
    return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "amount below minimum payment of 500 TK");
  // Rounds to the nearest unit, since a binary fraction can land just under the intended whole
  // number and truncation would lose a unit.
  const uint64_t units = (uint64_t)llround(units_exact);

  PaymentSendResult sent;
  memset(&sent, 0, sizeof sent);
  ombrix_payment_send(inproc_paths()->default_wallet, (int8_t)cls, serial, units, request->purpose, &sent);
  // The outcome is judged by these two flags. A payment whose notification is only queued counts
  // as success; reporting it as failed would invite the user to pay twice.
  if (!sent.sent && !sent.queued)
    return desktop_api_result_set(result, DESKTOP_API_FAILED,
                                  sent.message[0] != '\0' ? sent.message : "payment send failed");
  memcpy(out->payment_id, sent.payment_guid, sizeof out->payment_id);
  // Each pass writes two digits and a terminator that the next pass overwrites. The last one, i =
  // 15, fills offsets 30 to 32, exactly the end of the 33-byte buffer.
  for (int i = 0; i < 16; ++i) snprintf(out->locker_hex + 2 * i, 3, "%02x", (uint8_t)sent.locker_code[i]);
  out->queued = sent.queued ? 1 : 0;
  out->sent = sent.sent ? 1 : 0;
  text_copy_bounded(out->message, sizeof out->message, sent.message);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_payment_claim(DesktopApiContext* ctx, const uint8_t guid[16], ApiPaymentClaim* out,
                                         DesktopApiResult* result) {
  static const DesktopRequestRule rule{
      "payment claim args",
      DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_NEEDS_DB | DESKTOP_REQUEST_NEEDS_TRANSPORT, nullptr, nullptr,
      0};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, guid != nullptr && out != nullptr, result, &code)) return code;
  memset(out, 0, sizeof *out);
  uint8_t locker[TELL_LOCKER_CODE_SIZE];
  int32_t status = 0;
  // The locker code serves only to prove that a payment exists; the claim itself is made by GUID.
  if (!read_payment(guid, locker, &status, result, &code)) return code;
  // A payment already settled in the store is answered with OK and a flag, without going to the
  // network.
  if (status == TELL_PAYMENT_CLAIMED) {
    out->already_claimed = 1;
    return DESKTOP_API_OK;
  }
  if (status == TELL_PAYMENT_REFUNDED) {
    out->already_refunded = 1;
    return DESKTOP_API_OK;
  }
  PaymentClaimResult claim;
  memset(&claim, 0, sizeof claim);
  const CoreResult rc = ombrix_payment_claim(inproc_paths()->default_wallet, guid, &claim);
  // An error code alone is not a failure: the claim may have found the payment already claimed or
  // refunded, which is passed on as a flag with OK.
  if (rc != RESULT_SUCCESS && !claim.already_claimed && !claim.refunded)
    return desktop_api_result_set(result, DESKTOP_API_FAILED, "payment claim failed");
  out->already_claimed = claim.already_claimed ? 1 : 0;
  out->already_refunded = claim.refunded ? 1 : 0;
  out->coins_downloaded = claim.coins_downloaded;
  out->coins_saved = claim.coins_saved;
  out->units_claimed = (int64_t)claim.total_units;
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_mark_refunded(DesktopApiContext* ctx, const uint8_t guid[16], char* text, size_t text_size,
                                         DesktopApiResult* result) {
  // Not static like the other rules, because it carries this call's text buffer.
  const DesktopRequestRule rule{"mark refunded args", DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_NEEDS_DB,
                                nullptr, text, text_size};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, guid != nullptr, result, &code)) return code;
  uint8_t locker[TELL_LOCKER_CODE_SIZE];
  int32_t status = 0;
  if (!read_payment(guid, locker, &status, result, &code)) return code;
  if (status == TELL_PAYMENT_CLAIMED)
    return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "payment already claimed");
  // Marking twice is harmless: the second call writes nothing to the store and succeeds with its
  // own text.
  if (status == TELL_PAYMENT_REFUNDED) {
    text_copy_bounded(text, text_size, "Already marked as refunded (coins not sent back yet)");
    return DESKTOP_API_OK;
  }
  const CoreResult rc = tell_set_payment_refunded(guid);
  if (rc != RESULT_SUCCESS) return desktop_api_result_from_store(result, rc, "mark refunded failed");
  text_copy_bounded(text, text_size, "Marked as refunded (coins not sent back yet)");
  return DESKTOP_API_OK;
}
