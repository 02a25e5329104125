// KAVRIXNT: the service host that the control panel installs as the service
// "KAVRIX". It runs the gateway from its own directory and ends with its status.
#include "platform/program_dir.h"
#include "platform/servicehost/service_host.h"

int main() { return servicehost::RunServiceHost(plat::ProgramDir()); }
