// The automation channel: drives the window by line commands. On this
// platform it has no transport, so the channel is never enabled: starting it
// fails with a log line and the per-frame calls return at once.
#pragma once

struct App;
struct SDL_Renderer;

enum : int { AUTOMATION_NAME_MAX = 40 };

// 1 when `name` has 1 to AUTOMATION_NAME_MAX characters, each a letter, a
// digit, '.', '_' or '-'; 0 otherwise (null included).
int automation_name_valid(const char* name);

// 1 when the record was not started in automation mode (nothing to do); in
// automation mode logs "automation: not available on this platform ..." and
// answers 0. A missing record answers 1.
int automation_transport_start(const App* app);
// 1 while a command is active; never here.
int automation_active();
// The per-frame executor; nothing runs while the channel is disabled.
void automation_execute(App* app, SDL_Renderer* renderer);
// Disables the channel (the frame loop's end).
void automation_stop();
