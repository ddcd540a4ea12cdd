/*
 * Entry point that hands argc and argv to BridgeDaemon::startProduct and returns its result as the
 * exit status.
 */
#include "bridge/daemon/server/DaemonMain.h"

int main(int argc, char** argv) {
    return BridgeDaemon::startProduct(argc, argv);
}
