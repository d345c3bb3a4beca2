// Mail identity: the user's own mailbox. The mailbox is the identity coin,
// the coin kept in the wallet named "Mail"; this file finds that wallet,
// picks the identity coin in it, builds the mailbox record (serial number,
// class, address text, display names, beacon pair) and keeps one
// process-wide cached copy that every other part reads. It also hands out the
// identity coin as the key coin of requests made in the mailbox's name
// (uploads, downloads, beacon polling, payments).
//
// When the Mail wallet holds several coin files the identity coin is the
// first of the Bank (else Fracked) listing sorted by file name, single-coin
// files before multi-coin ones, so every run picks the same coin.
//
// The cache is one record guarded by the identity mutex, held only while a
// whole record is copied in or out: readers get copies, writers replace the
// record. Folder scans, coin reads and the contact lookup run outside it, so
// two resolutions may run at once and the one that stores last wins. Any
// thread may call. Log lines are in category GEN.
//
// The contact row of the identity (names, stored address) lives in the mail
// database, a module above this one: the mail side installs a lookup hook
// (mail_identity_set_contact_lookup); without it every resolution runs as if
// the database were closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/result.h"

enum {
  MAIL_IDENTITY_ADDRESS_SIZE = 256,
  MAIL_IDENTITY_NAME_SIZE = 64,
  MAIL_IDENTITY_DESCRIPTION_SIZE = 128,
  MAIL_IDENTITY_CLASS_NAME_SIZE = 32,
  MAIL_IDENTITY_PATH_SIZE = 512,
  // Beacon node indices of every mailbox.
  MAIL_IDENTITY_PRIMARY_BEACON = 11,
  MAIL_IDENTITY_SECONDARY_BEACON = 14,
};

// Status of the cached record (shown to users by name).
enum : int32_t {
  MAIL_IDENTITY_OK = 0,
  MAIL_IDENTITY_NO_COIN_IN_MAIL_WALLET = 1,
  MAIL_IDENTITY_BAD_COIN_FILE = 2,
  MAIL_IDENTITY_BAD_DENOMINATION = 3,
  MAIL_IDENTITY_NO_WALLETS_PATH = 4,
};

struct MailIdentity {
  uint8_t valid;  // 1 once a resolution completed
  int32_t status;
  uint32_t serial_number;
  uint8_t denomination;  // 0 to 5
  uint8_t primary_beacon;
  uint8_t secondary_beacon;
  char address[MAIL_IDENTITY_ADDRESS_SIZE];  // the contact's stored address, else the canonical text
  char first_name[MAIL_IDENTITY_NAME_SIZE];
  char last_name[MAIL_IDENTITY_NAME_SIZE];
  char description[MAIL_IDENTITY_DESCRIPTION_SIZE];
  char class_name[MAIL_IDENTITY_CLASS_NAME_SIZE];
  char identity_coin_path[MAIL_IDENTITY_PATH_SIZE];
  char resolved_coin_path[MAIL_IDENTITY_PATH_SIZE];  // written only when a resolution completes
};

// What the contact lookup hands back for the identity's serial number.
struct MailIdentityContact {
  char address[MAIL_IDENTITY_ADDRESS_SIZE];
  char first_name[MAIL_IDENTITY_NAME_SIZE];
  char last_name[MAIL_IDENTITY_NAME_SIZE];
  char description[MAIL_IDENTITY_DESCRIPTION_SIZE];
  char class_name[MAIL_IDENTITY_CLASS_NAME_SIZE];
  uint8_t primary_beacon;
  uint8_t secondary_beacon;
};

// Answers RESULT_SUCCESS with `out` filled when the mail database is open and holds a
// contact of this serial number; anything else counts as no contact. Called
// outside the identity mutex, from any thread.
typedef CoreResult (*MailIdentityContactFn)(uint32_t serial_number, MailIdentityContact* out);

// ---------------------------------------------------------------------------
// Set-up

// Installs (or, with nullptr, removes) the contact lookup. Called at start by
// the module that owns the mail database.
void mail_identity_set_contact_lookup(MailIdentityContactFn fn);
MailIdentityContactFn mail_identity_contact_lookup();  // null when none

// ---------------------------------------------------------------------------
// The Mail wallet

// Path of the Mail wallet: the first registered wallet named exactly "Mail";
// else `wallets` itself when its last component is "Mail" (as given); else
// "<wallets>/Mail". `out` is emptied first. RESULT_INVALID_PARAM for a
// missing buffer or size 0; RESULT_NOT_FOUND for no registered Mail wallet
// and no wallets folder; RESULT_ERROR when it does not fit (emptied).
CoreResult mail_wallet_path(const char* wallets, char* out, size_t size);
// 1 when the Mail wallet's Bank, else its Fracked folder, holds a coin file;
// 0 otherwise (also when the path cannot be made).
int mail_wallet_identity_coin_path(const char* wallets);

// ---------------------------------------------------------------------------
// Resolution and the cache

// Builds the record from the Mail wallet and stores it in the cache whatever
// the outcome. RESULT_SUCCESS; RESULT_INVALID_PARAM for no wallets folder or
// a bad denomination; RESULT_NOT_FOUND or RESULT_ERROR for no Mail wallet
// path; RESULT_NOT_FOUND for no coin file; the reader's code for an
// unreadable coin; RESULT_ERROR for an unaddressable serial number.
CoreResult mail_identity_resolve(const char* wallets);
// The same (the desktop core calls it at start with "<data>/Wallets").
CoreResult mail_identity_refresh(const char* wallets);
// A copy of the cache; nothing for a null output.
void mail_identity_get_cached(MailIdentity* out);
// A record with a non-empty address becomes the cache with valid 1 and status
// 0; null or an empty address clears the cache to zeros with status 1.
void mail_identity_set_cached(const MailIdentity* record);

// The identity coin as a key coin, re-resolving when the cache has no serial
// number or its coin left the Mail wallet; `wallets` null or empty names the
// default "<data folder>/Wallets". `identity_out` (optional) gets a
// copy of the record. RESULT_SUCCESS with the coin; RESULT_NOT_FOUND for
// none (key cleared); RESULT_INVALID_PARAM for no key output; mail_wallet_path's failure. The key holds authenticity
// numbers: the caller wipes it (encryption_key_result_clear).
CoreResult mail_identity_get(const char* wallets, EncryptionKeyCoin* key_out, MailIdentity* identity_out);

// "OK", "NO_COIN_IN_MAIL_WALLET", ...; "UNKNOWN" for any other value.
const char* mail_identity_status_name(int32_t status);

#ifdef OMBRIX_FAILPOINTS
// Test builds: back to the zeroed start state, no contact lookup.
void mail_identity_test_reset();
#endif
