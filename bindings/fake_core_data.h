// Shared between the two halves of the sample-data core (fake_core_mail.cpp:
// mailbox and mail operations; fake_core_account.cpp: wallets, contacts,
// directory, transfers, setup and status). Not for other files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/core_ops.h"

// The sample identity: serial 13310 of denomination 2 (class kilo).
enum : int32_t {
  FAKE_IDENTITY_SERIAL = 13310,
  FAKE_IDENTITY_DENOMINATION = 2,
  FAKE_RETRY_SENDS_MAX = 4,
};

// The two sample contacts whose names also appear as message senders.
#define FAKE_CONTACT1_FIRST "Dana"
#define FAKE_CONTACT1_LAST "Whitfield"
#define FAKE_CONTACT1_INITIAL_NAME "D. Whitfield"
enum : int32_t { FAKE_CONTACT1_SERIAL = 3162, FAKE_CONTACT1_DENOMINATION = 3 };
#define FAKE_CONTACT2_FIRST "Oren"
#define FAKE_CONTACT2_LAST "Baptiste"
#define FAKE_CONTACT2_INITIAL_NAME "O. Baptiste"
enum : int32_t { FAKE_CONTACT2_SERIAL = 2060, FAKE_CONTACT2_DENOMINATION = 2 };

// The class-word address of (serial, denomination) into a 64-byte buffer.
void fake_address(uint32_t serial_number, int32_t denomination, char out[64]);
// The sample identity's address (static text, lives for the process).
const char* fake_identity_address();
// Whether `needle` occurs in `haystack`, A to Z compared without case; an
// empty needle occurs everywhere.
bool fake_contains_nocase(const char* haystack, const char* needle);

// A send to this address is not delivered but queued to retry (at most 4).
#define FAKE_RETRY_ADDRESS "250.250@kilo"
// Task ids of the queued retry sends (mailbox half); at most 4.
int32_t fake_retry_send_count();
const char* fake_retry_send_id(int32_t index);
void fake_mail_reset();

// Slots of the account half, installed by fake_core_ops_init.
void fake_account_fill(CoreOps* ops);
void fake_account_reset();
