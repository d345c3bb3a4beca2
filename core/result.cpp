/*
 * Turns result codes into fixed English text from two separate sources. core_result_name and
 * core_result_explain both look up a row through find_text and use a fallback text when there is
 * none, while platform_result_name has its own switch and wording. Nothing here changes after
 * start-up, so the functions can be called from any thread and in any order. A new code needs a
 * row in the table, and a case in the switch if the platform name should know it too.
 */
#include "core/result.h"

namespace {

// One table row. The rows are filled by position, and name and sentence have the same type, so
// swapping them would compile and show the long text as the name. Both point at string literals,
// which callers receive directly and must not free.
struct ResultText {
  int code;
  const char* name;
  const char* sentence;
};

// Spelled with a small "e", unlike the "Unknown Error" of platform_result_name. The tests compare
// both spellings exactly.
constexpr const char* kUnknownName = "Unknown error";
// result_test.cpp holds its own copy of this sentence, so a change here has to be made there as
// well.
constexpr const char* kUnknownSentence = "An unrecognized error occurred. The log file records the specific failure.";

// 18 and 28 deliberately have no row: they read as unknown to users.
constexpr ResultText kResultTexts[] = {
    {RESULT_SUCCESS, "Success", "The operation completed successfully."},
    {RESULT_ERROR, "Error",
     "The KALDU network examined the coins and rejected them. A majority of servers independently agreed "
     "the coins are not authentic, so retrying will not change the outcome."},
    {RESULT_TIMEOUT, "Timeout",
     "The KALDU network did not respond in time. Your coins were not examined and nothing was lost \u2014 "
     "this is usually a slow or interrupted connection, so retrying often works."},
    {RESULT_NETWORK_ERROR, "Network error",
     "The KALDU network could not be reached, or too few servers answered to reach agreement. Your coins "
     "were NOT judged counterfeit and nothing was lost \u2014 check your internet connection and try again "
     "in a few minutes."},
    {RESULT_INVALID_PARAM, "Invalid parameter",
     "The request was missing information or contained a value the program could not use. This is a "
     "software problem rather than something wrong with your coins."},
    {RESULT_MEMORY_ERROR, "Memory error",
     "The program ran out of memory. Close other applications and try again; if it keeps happening, import "
     "fewer files at a time."},
    {RESULT_FILE_ERROR, "File error",
     "A file could not be read or written. Check that the drive is connected, has free space, and is not "
     "write-protected."},
    {RESULT_ENCRYPTION_ERROR, "Encryption error",
     "The coin data could not be encrypted or decrypted. Your coins were not examined by the network."},
    {RESULT_CRC_ERROR, "CRC error",
     "A file failed its integrity check, meaning the data was damaged in storage or transfer. The original "
     "file may still be recoverable from a backup."},
    {RESULT_CANCELLED, "Cancelled",
     "The operation was cancelled before it finished. Any files not yet processed were left where they were."},
    {RESULT_PERMISSION_DENIED, "Permission denied",
     "The program was not allowed to read or write a needed file or folder. Check the folder permissions, "
     "or whether another program has the file open."},
    {RESULT_NOT_FOUND, "Not found",
     "A required item could not be found. For coin conversion this usually means no usable helper coin was "
     "available in any wallet."},
    {RESULT_INVALID_PASSWORD, "Invalid password",
     "The password did not match the one this file was encrypted with. The file itself is intact."},
    {RESULT_CORRUPT_FILE, "Corrupt file",
     "The file's format is invalid or damaged and could not be read as coin data."},
    {RESULT_BAD_KEY, "Bad encryption key",
     "The coin used as an encryption key was rejected as counterfeit. A different helper coin is needed."},
    {RESULT_HELPER_REJECTED, "Helper coin rejected (status 34)",
     "The helper coin used for encryption was refused by the network. This is often temporary \u2014 the "
     "program will normally retry with a different helper coin."},
    {RESULT_BUSY, "Resource busy",
     "Another operation is already using this wallet. Wait for it to finish and try again."},
    {RESULT_REBUILD_FAILED, "Object downloaded but local rebuild failed",
     "The data was downloaded successfully but could not be rebuilt into a file on this computer."},
    {RESULT_FORMAT_UNSUPPORTED, "File format recognized but not supported",
     "The file format was recognized but this version of the program cannot process it."},
    {RESULT_LOCKED, "Encrypted file locked (no usable session key)",
     "The encrypted file is locked because no usable session key is available. Unlock the wallet and try "
     "again."},
    {RESULT_KEY_UNCONFIRMED, "Candidate key unconfirmed (KALDU confirmation required)",
     "The encryption key has not yet been confirmed by the KALDU network. Confirmation must finish before "
     "this operation can run."},
    {RESULT_NO_CHANGE, "No change (semantics already match)",
     "Nothing needed to change \u2014 the current state already matches what was requested."},
    {RESULT_CONVERT_RESIZE, "Convert resize (no exact target prefix)",
     "The KALDU authenticated some coins but their total did not match an exact TKv3 denomination prefix. "
     "Nothing was deleted or minted. The program will drop the coins that failed and retry a smaller batch."},
    {RESULT_RECOVERY_PENDING, "Recovery pending (unfinished earlier conversion)",
     "This wallet has an unfinished earlier coin conversion that must be completed before new legacy coins "
     "can be converted. Your coin files were NOT sent, judged, or changed \u2014 they are kept safe exactly "
     "where they are until the earlier conversion is resolved."},
    {RESULT_CONVERT_INCOMPLETE, "Convert incomplete (switch half-landed)",
     "The conversion landed on some KALDU servers but not enough of them to finish. The original coins were "
     "spent on those servers and the new coins are recorded in a recovery journal. Do not retry these files "
     "as a new conversion \u2014 the program will complete the same switch automatically."},
    {RESULT_MALFORMED_FRAME, "Malformed KALDU response frame",
     "A server sent a reply that was cut short or damaged. The reply was ignored; the program treats that "
     "server as not having answered."},
    {RESULT_KEYS_UNREGISTERED, "Ombrix server keys not registered on the KALDU",
     "The Ombrix server's keys are not registered on the KALDU, so no secure session to it can be opened. "
     "Its operator must register (provision) the server's keys; until then messages cannot be stored on "
     "that server."},
    {RESULT_INSUFFICIENT_FUNDS, "Insufficient funds", "There are not enough funds in the wallet to cover this amount."},
    {RESULT_EXACT_AMOUNT_UNAVAILABLE, "Exact amount unavailable; add auto_change=true",
     "The exact amount could not be assembled from the available coin denominations."},
};

// Searches by code instead of indexing, because position and code drift apart: 18 has no row, so
// code 19 sits at index 18, and the codes jump from 27 to 100. The first match wins, so a second
// row with the same code would never be seen. Any int may be passed, including negative ones.
const ResultText* find_text(CoreResult code) {
  // Has to stay a reference: the function returns the address of the row, and a copy made by the
  // loop would be gone after the return.
  for (const ResultText& t : kResultTexts) {
    if (t.code == code) return &t;
  }
  // Null means that the code has no row. Both callers test for it before reading a field.
  return nullptr;
}

}  // namespace

// Gives "Not found" for 11. For 18 find_text returns null and the fallback name is used, so the
// result is never a null pointer.
const char* core_result_name(CoreResult code) {
  const ResultText* t = find_text(code);
  return t ? t->name : kUnknownName;
}

// Uses the same row as core_result_name, so the two always agree on whether a code is known. The
// sentence can say much more than the name: code 1 is only "Error" by name, but its sentence
// reports that the coins were rejected.
const char* core_result_explain(CoreResult code) {
  const ResultText* t = find_text(code);
  return t ? t->sentence : kUnknownSentence;
}

// Independent of kResultTexts, and the two differ in more than capitals. Code 10 is "Permission
// denied" in the table but unknown here, while 28 has a text here and no row there.
const char* platform_result_name(CoreResult code) {
  switch (code) {
    // The labels are plain numbers that match the enum in result.h. Renumbering a constant there
    // would not change this switch, and the compiler would not notice.
    case 0:
      return "Success";
    case 1:
      return "Error";
    case 2:
      return "Timeout";
    case 3:
      return "Network Error";
    case 4:
      return "Invalid Parameter";
    case 5:
      return "Memory Error";
    case 6:
      return "File Error";
    case 7:
      return "Encryption Error";
    case 8:
      return "CRC Error";
    case 9:
      return "Cancelled";
    // RESULT_DURABILITY_UNCERTAIN, the one code above 9 that this switch knows.
    case 28:
      return "Published; durability uncertain";
    // Takes everything else, including defined codes such as 10 to 27, 100 and 101, and negative
    // values.
    default:
      return "Unknown Error";
  }
}
