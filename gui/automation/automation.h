// The automation channel: drives the window by line commands. On this
// platform it has no transport; only the check of the channel's name is here.
#pragma once

enum : int { AUTOMATION_NAME_MAX = 40 };

// 1 when `name` has 1 to AUTOMATION_NAME_MAX characters, each a letter, a
// digit, '.', '_' or '-'; 0 otherwise (null included).
int automation_name_valid(const char* name);
