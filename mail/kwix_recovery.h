// Re-decoding of stored message bodies that were marked undecodable. The
// mail database open runs the pass as its last step and ignores its outcome;
// the pass keeps its own table, ombrix_kwix_recovery, in the same file.
//
// Present form: a stand-in that does nothing. The send pipeline replaces it
// with the real pass; until then no body is ever marked undecodable.
#pragma once

// Runs on the opening thread while the open holds the connection mutex.
void kwix_recovery_pass();
