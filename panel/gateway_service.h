// The gateway as a service: install (after the firewall helper), tell whether
// it is installed or running, stop it through the service and through the
// statistics areas' stop request, and remove it. Called on the panel's single
// thread; StopGateway blocks it until the gateway's area has gone (bounded).
#pragma once
#include "panel/panel_env.h"

namespace panel {

// Starts the firewall helper once for each gateway program present, then
// creates or reconfigures the service and asks it to start: 1, or 0 after the
// message that says why.
int InstallGatewayService(PanelEnv& env);

// 1 when the service exists.
int IsServiceInstalled(PanelEnv& env);

// 1 when the service is start-pending, running or stop-pending, or failing
// that when a live gateway holds its statistics area (a console gateway).
int IsGatewayRunning(PanelEnv& env);

// 1 when the service could be managed and, when it existed, was sent the stop
// control and removed; 0 without the right to manage it or when the removal
// failed.
int RemoveGatewayService(PanelEnv& env);

// Sends the service the stop control, then once a second sets the stop
// request of both areas until no live gateway holds "Kavrix_Stats"; returns at
// once when none does, and after env.stop_wait_ms at the latest.
void StopGateway(PanelEnv& env);

}  // namespace panel
