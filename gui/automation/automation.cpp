#include "gui/automation/automation.h"

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

int automation_name_valid(const char* name) {
  if (!name) return 0;
  int length = 0;
  for (; name[length]; length++) {
    if (length >= AUTOMATION_NAME_MAX || !name_char(name[length])) return 0;
  }
  return length > 0 ? 1 : 0;
}
