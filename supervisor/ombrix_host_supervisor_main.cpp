// ombrix-host-supervisor: keeps one data folder's content server running
// while the desktop program is closed, until nothing is left to supervise.
//   ombrix-host-supervisor --config DATA
//   ombrix-host-supervisor --config DATA --abandon-withdrawal D.S --confirm-coin-lost
#include "supervisor/supervisor.h"

int main(int argc, char** argv) { return supervisor_main(argc, argv); }
