#include "krtservice/daemon.h"

#include "krtlib/daemon_settings.h"
#include "krtservice/daemon_paths.h"

// The version responder and the command server join DaemonStart and DaemonStop when the
// network layer lands; until then the service runs and stops without listening.

int DaemonStart() {
    // Written, never read: it tells others the port; its failure does not stop the start.
    (void)writeDaemonPort(DaemonIniPathAnsi());
    return 0;
}

int DaemonStop() {
    return 0;
}
