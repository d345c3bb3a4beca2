// Binding the GUI's core operations table at start-up: the in-process core
// (default), the compiled-in sample data ("fake") or a separate core process
// over the REST transport ("rest"). Every binding leaves a filled table and an
// initialised AppState; a live binding (in-process or REST) also opens the
// GUI log in the data folder and creates the record's byte arena.
//
// Main thread, once per process, before the job thread starts.
#pragma once

#include "bindings/gui_helpers.h"
#include "bindings/rest_transport.h"

struct App;
struct AppOptions;

// 0 bound; 1 failed (already logged, the notice given, the GUI log closed and
// the arena destroyed).
int app_core_bind(App* app, const AppOptions* options, const char* argv0);

// Asks the core for "kaldu.version" through `call` with `record` and `arena`,
// then empties the arena; true only for an answer of 0 with a non-empty reply.
bool core_probe_alive(void* record, RestCallFn call, ByteArena* arena);
