// The payment side of the mail database that the coin payments use: the
// payment columns of a received tell (a payment announced to this mailbox)
// and the sent-payments table (payments this mailbox sent).
//
// Runs on the shared mail database connection (mail_db.h). Results: RESULT_SUCCESS ok,
// RESULT_ERROR database error, RESULT_INVALID_PARAM invalid argument or database closed, RESULT_NOT_FOUND not found.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "mail/mail_sql.h"

enum { TELL_LOCKER_CODE_SIZE = 16 };

// TellPaymentStatus, the payment_status column (on disk).
enum : int32_t { TELL_PAYMENT_UNCLAIMED = 0, TELL_PAYMENT_CLAIMED = 1, TELL_PAYMENT_REFUNDED = 3 };

// The locker code (up to 16 bytes, zero-filled) and payment status of the
// received tell of a message; both outputs optional. RESULT_NOT_FOUND without a row.
CoreResult tell_get_payment_status(const uint8_t guid[MAIL_GUID_SIZE], uint8_t locker_out[TELL_LOCKER_CODE_SIZE],
                                   int32_t* status_out);
// The same with the amount in units (-1 unknown) and the purpose (255
// unknown); every output optional.
CoreResult tell_get_payment_details(const uint8_t guid[MAIL_GUID_SIZE], uint8_t locker_out[TELL_LOCKER_CODE_SIZE],
                                    int32_t* status_out, int64_t* amount_out, int32_t* purpose_out);
// Records that the user marked the payment refunded, unless it is claimed
// (11 when nothing changed: no row, or claimed).
CoreResult tell_set_payment_refunded(const uint8_t guid[MAIL_GUID_SIZE]);

// One received payment (a tell of type 3).
struct PaymentTellRow {
  uint8_t guid[MAIL_GUID_SIZE];
  uint32_t sender_sn;
  int32_t sender_denomination;
  int64_t timestamp;
  int32_t purpose;
  int32_t status;
  int64_t amount_units;  // -1 unknown
};
// Received payments, newest first, at most `limit` (50 for <= 0); the caller
// frees *list_out with free(). RESULT_INVALID_PARAM database closed or a missing output.
CoreResult tell_list_payments(PaymentTellRow** list_out, int* count_out, int limit);
// Marks the payment claimed with its amount, unless it already is (11).
// 4 for a negative amount.
CoreResult tell_set_payment(const uint8_t guid[MAIL_GUID_SIZE], int64_t amount_units);
// Inserts or replaces the row of the payment GUID. RESULT_INVALID_PARAM for a missing GUID or
// locker code or a negative amount.
CoreResult sent_payment_insert(const uint8_t payment_guid[MAIL_GUID_SIZE], uint32_t recipient_sn,
                               int recipient_denomination, int64_t amount_units, int purpose,
                               const uint8_t locker_key[TELL_LOCKER_CODE_SIZE], int tell_status, int64_t timestamp);
