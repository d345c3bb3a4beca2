// The update-maintenance gate: all hosting work pauses while an update of
// the programs is being installed or its interrupted installation repaired.
// The updater marks that by the file "maintenance" in the data folder's
// Updates folder (its journal "journal.txt" beside it while a repair is
// owed). The gate only reads the files; any thread may ask.
#pragma once

// File names in the Updates folder (on disk).
#define HOSTING_MAINTENANCE_FILE "maintenance"
#define HOSTING_MAINTENANCE_JOURNAL "journal.txt"

enum : int { HOSTING_MAINTENANCE_WINDOW_S = 600 };  // a maintenance file counts this long after its last change

// 1 while update maintenance is in force, else 0. Fails closed: when the
// folder cannot be named or the file cannot be examined, maintenance counts
// as in force.
int hosting_update_maintenance_active();
