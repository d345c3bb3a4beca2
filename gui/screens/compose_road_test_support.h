// Test support for the compose window over the in-process core (included by
// *_test.cpp only): a hold in the core's send queue hand-over, so a test sees
// the send while it runs. Kept apart from the GUI headers, whose record names
// meet the mail module's.
#pragma once

// Installs the hold (closed) for the next sends of the core.
void compose_road_hold_install();
// Lets every held and later send through and removes the hold.
void compose_road_hold_release();
// True once a send reached the hold.
bool compose_road_hold_entered();
