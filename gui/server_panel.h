// The server control panel: its action dispatcher, its job results and its
// refresh timers. GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;

struct ServerPanelState;
struct ServerOpReply;

void server_panel_apply(ServerPanelState* panel, int32_t action, int32_t argument);
void server_op_result_apply(ServerPanelState* panel, const ServerOpReply* reply);
void server_panel_refresh(ServerPanelState* panel);
void server_panel_tick(ServerPanelState* panel, int32_t elapsed_ms);
// The listening port of a running hosted server, else 0.
int32_t server_panel_listening_port(const ServerPanelState* panel);
