// Payment requests of the facade: list the payments this mailbox received,
// show the payment facts of one message, pay another mailbox, claim a
// received payment into the Default wallet and mark one as refunded.
//
// A payment is a locker full of coins whose code reaches the recipient in a
// payment notification; the receive side stores it with its locker code,
// amount, purpose and status. Every request follows the request rules
// (desktop_request_rules.h) and refuses while locked or offline-unconfirmed.
// Called on the GUI job thread, one request at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"

// Smallest payment in TK; in units it must be above PAYMENT_MIN_UNITS - 1.
#define DESKTOP_PAYMENT_MIN_TK 500.0

enum { DESKTOP_ADDRESS_TEXT_SIZE = 64, DESKTOP_LOCKER_TEXT_SIZE = 17, DESKTOP_LOCKER_HEX_SIZE = 33 };

// One received payment.
struct ApiPaymentRow {
  uint8_t guid[16];
  uint32_t sender_serial_number;
  int32_t sender_class;
  int64_t timestamp;
  int32_t purpose;
  int32_t status;        // TELL_PAYMENT_*: 1 claimed, 3 marked refunded, else claimable
  int64_t amount_units;  // -1 unknown
  char sender_address[DESKTOP_ADDRESS_TEXT_SIZE];
};

struct ApiPaymentInfo {
  int32_t has_payment;  // the locker code is not all zero
  int32_t status;
  int32_t claimable;                           // a payment neither claimed nor refunded
  char locker_code[DESKTOP_LOCKER_TEXT_SIZE];  // 16 printable characters ('.' for others)
  int64_t amount_units;                        // -1 unknown
  uint8_t purpose;                             // 255 unknown
};

struct ApiPaymentRequest {
  const char* to_address;  // required: "<serial>@<class word>"
  double amount_tk;
  uint8_t purpose;
};

struct ApiPaymentSent {
  uint8_t payment_id[16];
  char locker_hex[DESKTOP_LOCKER_HEX_SIZE];  // the locker code's 16 bytes as lower-case hex
  int32_t queued;                            // the notification waits for a later retry
  int32_t sent;                              // the recipient was told at once
  char message[DESKTOP_API_MESSAGE_SIZE];
};

struct ApiPaymentClaim {
  int32_t already_claimed;
  int32_t already_refunded;
  int32_t coins_downloaded;
  int32_t coins_saved;
  int32_t graded_bank;
  int32_t graded_fracked;
  int64_t units_claimed;
};

// Texts of a claim's outcome, as the mail action shows them.
#define DESKTOP_PAYMENT_CLAIMED_TEXT "Payment claimed"
#define DESKTOP_PAYMENT_ALREADY_CLAIMED_TEXT "Payment already claimed"
#define DESKTOP_PAYMENT_ALREADY_REFUNDED_TEXT "Payment already refunded"

// Newest first, at most `capacity` rows; *count_out (required) gets the
// number filled. An empty list while the mail database is closed.
DesktopApiCode desktop_api_list_payments(DesktopApiContext* ctx, ApiPaymentRow* rows, int32_t capacity,
                                         int32_t* count_out, DesktopApiResult* result);
DesktopApiCode desktop_api_payment_info(DesktopApiContext* ctx, const uint8_t guid[16], ApiPaymentInfo* out,
                                        DesktopApiResult* result);
// Pays from the Default wallet to the mailbox the address names. Only the
// class words bit, byte, kilo, mega and giga (any case) name a mailbox that
// can be paid; any other address is refused before anything is sent.
DesktopApiCode desktop_api_payment_send(DesktopApiContext* ctx, const ApiPaymentRequest* request, ApiPaymentSent* out,
                                        DesktopApiResult* result);
DesktopApiCode desktop_api_payment_claim(DesktopApiContext* ctx, const uint8_t guid[16], ApiPaymentClaim* out,
                                         DesktopApiResult* result);
// Records the user's decision only: no coin moves. `text` (optional) gets the
// success text.
DesktopApiCode desktop_api_mark_refunded(DesktopApiContext* ctx, const uint8_t guid[16], char* text, size_t text_size,
                                         DesktopApiResult* result);

// The payable class of an address: 0 to 4 with the serial number, or -1 for
// anything that does not name a payable mailbox.
int desktop_payment_address_class(const char* address, uint32_t* serial_out);
