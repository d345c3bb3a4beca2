#include "gui/automation/automation.h"

#include "gui/shell/app.h"
#include "gui/shell/skerro_log.h"

namespace {

// Set only by a transport, which this platform lacks.
bool g_enabled = false;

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

int automation_transport_start(const App* app) {
  if (!app || !app->automation) return 1;
  skerro_log(
      "automation: not available on this platform (the transport is a Windows named pipe; a Unix socket is not "
      "implemented yet)");
  return 0;
}

int automation_active() { return 0; }

void automation_execute(App* app, SDL_Renderer* renderer) {
  if (!g_enabled || !app || !renderer) return;
}

void automation_stop() { g_enabled = false; }
