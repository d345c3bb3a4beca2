// The automation channel: drives the window by line commands that come over
// the transport of automation_transport.h (a Unix socket on this platform).
// Only with --automation: without it nothing listens. Everything here runs on
// the main thread inside the frame loop; the channel's state needs no lock.
#pragma once

#include <cstdint>

struct App;
struct SDL_Renderer;
struct UiEvent;
struct AutomationLine;

enum : int { AUTOMATION_NAME_MAX = 40 };

// 1 when `name` has 1 to AUTOMATION_NAME_MAX characters, each a letter, a
// digit, '.', '_' or '-'; 0 otherwise (null included).
int automation_name_valid(const char* name);

// 1 when the record was not started in automation mode (nothing to do); in
// automation mode opens the socket and enables the channel, or logs why it
// could not and answers 0. A missing record answers 1. Needs SDL's events.
int automation_transport_start(const App* app);
// 1 while a command is active.
int automation_active();
// Starts the command of one line the transport handed over, or answers it at
// once (a parse error, a command already active, a target not found). Takes
// the record either way.
void automation_line_received(App* app, AutomationLine* line);
// The characters of an active "type": writes at most `free_slots` - 24 text
// events to `out` and answers how many.
int32_t automation_inject_text(App* app, UiEvent* out, int32_t free_slots);
// The per-frame executor; nothing runs while the channel is disabled.
void automation_execute(App* app, SDL_Renderer* renderer);
// Answers a command still active, disables the channel and closes the
// transport (the frame loop's end).
void automation_stop();
