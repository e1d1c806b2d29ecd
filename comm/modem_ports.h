// Serial-port indexes reserved for a modem link; -1 means none. Both stay
// -1 in this system: no modem link is put in service.
#pragma once

extern int gModemSpIndex;
extern int gModemSpIndex2;
