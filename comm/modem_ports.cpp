/*
 * Defines both modem port indexes, each starting at -1, meaning none.
 */
#include "comm/modem_ports.h"

int gModemSpIndex = -1;
int gModemSpIndex2 = -1;
