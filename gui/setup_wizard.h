// The setup wizard: its clicks, the results of the setup status read and
// setup steps, the imports that bring coins in, and whether the mail view may
// poll. GUI thread only.
//
// The wizard reads the core's SetupStatus through one mapping: the disclaimer
// id is the status's current version, a USB installation is "required" and
// its drive present is "on USB", locked is "login required", encrypted is an
// encrypted-file count above 0, the status word is the key state, and the
// installation value is the serial number of the identity address (0
// without), so a "Not now" lapses when the identity changes. The core offers
// no password refusal, so it reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>

struct AppState;
struct JobResult;
struct TextField;

// Stages (AppState.setup_stage).
enum : int32_t {
  SETUP_STAGE_DONE = 0,
  SETUP_STAGE_CHECKING = 1,
  SETUP_STAGE_DISCLAIMER = 2,
  SETUP_STAGE_USB_MISSING = 3,
  SETUP_STAGE_PASSWORD = 4,
  SETUP_STAGE_COINS = 5,
  SETUP_STAGE_IDENTITY_READY = 6,
};

// Button codes of UI event 57.
enum : int32_t {
  SETUP_ACCEPT = 0,
  SETUP_CONTINUE = 1,  // "Continue anyway" on stage 3, "Open my mailbox" on stage 6
  SETUP_QUIT = 2,
  SETUP_PASSWORD_GO = 3,  // also "Retry registry save"
  SETUP_SKIP = 4,
  SETUP_LOCKER = 6,
  SETUP_HEAL = 7,
  SETUP_METHOD_FILES = 9,
  SETUP_METHOD_FOLDER = 10,
  SETUP_IMPORT = 11,
  SETUP_LEGACY_SCAN = 12,
  SETUP_LEGACY_IMPORT = 13,
  SETUP_METHOD_LOCKER = 14,
  SETUP_OFFLINE = 15,
  SETUP_GENERATE = 16,
};

// Bring-coins methods (AppState.setup_method).
enum : int32_t {
  SETUP_METHOD_COIN_FILES = 0,
  SETUP_METHOD_CHOSEN_FOLDER = 1,
  SETUP_METHOD_LOCKER_KEY = 2,
  SETUP_METHOD_OLDER_PROGRAMS = 3,
};

// The settings value of an accepted disclaimer holds at most this many bytes.
enum : int32_t { SETUP_DISCLAIMER_ID_MAX = 31 };

#define SETUP_TEXT_LOCKER_KEY "Enter the locker key you were given (ABC-DEFG)"
#define SETUP_TEXT_PASSWORD_EMPTY "Enter your coin encryption password"
#define SETUP_TEXT_PASSWORD_SHORT "Use at least 8 characters"
#define SETUP_TEXT_PASSWORD_MISMATCH "The two passwords do not match"
#define SETUP_TEXT_NO_CANDIDATES "Look for older Tavisk programs first"
#define SETUP_TEXT_CHOOSE_FOLDER "Choose a folder containing Tavisk files"
#define SETUP_TEXT_CHOOSE_FILES "Choose one or more .bin or .stack files"
#define SETUP_TEXT_STEP_FAILED "The step failed in core"
#define SETUP_TEXT_IMPORT_FAILED "The coins could not be imported"
#define SETUP_MEMO_SETUP "Ombrix setup"
#define SETUP_MEMO_LEGACY "Imported from an older Tavisk program"

// Clicks and results
// A SETUP button (UI event 57). While a step runs only SETUP_QUIT acts.
void setup_step(AppState* state, int32_t code);
// Job kinds 18 (status read) and 19 (setup action).
void setup_result_apply(AppState* state, const JobResult* result);
// A wallet action result (kind 14) of an import the wizard started: ends it
// and moves the chain of imports on, ending with taking the identity. Call
// after wallet_result_apply, only while AppState.setup_import_running.
void setup_import_result_apply(AppState* state, const JobResult* result);
// The older-programs scan (kind 30) finished while the wizard shows the
// coins stage; call after wallet_result_apply stored the candidates.
void setup_legacy_scan_apply(AppState* state, const JobResult* result);

// The start of a known installation (this version's disclaimer or an older
// one accepted before): the first status read usually has nothing to say,
// so the main window shows at once and the checking page only when the read
// takes longer than SETUP_CHECK_GRACE_MS. A first start, or a start page
// that opened the wizard, shows the checking page at once. Call once the
// first status read is requested.
void setup_check_begin(AppState* state);
// Counts the grace down by a tick of `elapsed` ms.
void setup_check_grace_tick(AppState* state, int32_t elapsed);
enum : int32_t { SETUP_CHECK_GRACE_MS = 1000 };

// Requests
// The one way to start a setup action, for the wizard and the security
// controller alike. Clears the action record and requests setup action
// `code` (1..8): code 1 takes the password field, code 5 the locker key field
// without leading blanks. Empties the wizard's texts, the security message and
// the passphrase; marks the wizard busy and a security operation running
// until the result.
void setup_action_request(AppState* state, int32_t code);
// 1 when the import (wallet action 2 for `folder`, else from the chosen
// folder or the picked coin files by the method) is requested; 0 with the
// wizard's error text set, or while a wallet action runs. `memo` null: the
// wizard's own.
int32_t wallet_import_request(AppState* state, const char* folder, const char* memo);

// Queries
// 1 when the core would protect plaintext coin files with a new password:
// not locked, not encrypted, some plaintext files, no refusal.
int32_t setup_password_offered(const AppState* state);
// 1 when the wizard lets the mail view sync the inbox: no status yet, or an
// identity is present.
int32_t setup_allows_mail(const AppState* state);
// Writes one '*' per byte of the field's text (at most size - 1) and a NUL.
void password_mask_copy(const TextField* field, char* buffer, size_t size);
