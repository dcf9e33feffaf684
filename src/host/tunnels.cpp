// Tunnel ops of viewer pages. The tunnel manager and its ops come with the tunnel work; until then
// no window has a manager and no op is consumed here.
#include "host/host.h"

bool host::onTunnelMessage(deskWin&, const pageMsg&) { return false; }

void host::closeTunnels(std::shared_ptr<desktunnel::Manager>) {}
