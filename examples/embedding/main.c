/* The smallest application of the flat API: it prints the engine's version
 * and the network interfaces the engine would use, neither of which needs the
 * engine running. */
#include <stdio.h>

#include "tessal/api/TessalApi.h"

int main(void) {
    printf("tessal engine %s\n", tessalGetVersion());
    printf("interfaces: %s\n", tessalGetNetworkInterfaceDevices());
    return 0;
}
