#include "gui/server_panel.h"

// Filled in with the server control panel.
void server_panel_apply(ServerPanelState*, int32_t, int32_t) {}
void server_op_result_apply(ServerPanelState*, const ServerOpReply*) {}
void server_panel_refresh(ServerPanelState*) {}
void server_panel_tick(ServerPanelState*, int32_t) {}
int32_t server_panel_listening_port(const ServerPanelState*) { return 0; }
