// Whole numbers typed on a command line or written in a settings file.
//
// Pure functions: re-entrant, no allocation, no lock.
#pragma once

// A whole decimal number in [low, high] as strtol reads it (leading blanks
// and a sign, at least one digit, nothing after); false, *out untouched, for
// anything else or a null text.
bool number_text_parse_long(const char* text, long low, long high, long* out);
