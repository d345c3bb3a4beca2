// Display texts shared by the view model and the contacts pane: the contact
// name of a mailbox address, the recipients line of an open message, and the
// rows of the not-downloaded message details. They read the AppState only
// and allocate nothing. GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct AppState;
struct ViewModel;

// The contact name of a mailbox address: the contacts index entry's name
// when it has one, else the display name of the first contact row with the
// same serial number and class that has a first or last name, else "". The
// text points into the AppState (or is the constant ""). A missing state or
// an address that does not parse gives "".
const char* contact_display_name(const AppState* state, const char* address);

// Writes the comma-separated address list `list` into `out` (128 bytes) as
// "Name <address>" for contacts and the bare address otherwise, joined with
// ", "; an entry is trimmed of blanks and cut to 63 bytes, and writing stops
// before an entry that would take the line past 127 bytes. `out` is always
// terminated (a null list gives "").
enum : int { RECIPIENTS_DISPLAY_SIZE = 128 };
void recipients_display(const AppState* state, const char* list, char out[RECIPIENTS_DISPLAY_SIZE]);

// Appends a detail row to the view's not-downloaded details: the label
// (kept as given, so it must outlive the frame: use a constant) and the
// formatted value, cut to 95 bytes at a character boundary. Nothing once
// 14 rows are held, or for a missing view, label or format.
void detail_line_add(ViewModel* view, const char* label, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
