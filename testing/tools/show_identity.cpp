// Asks the host for the guest's UUID and serial number, as any program in
// the guest would, and prints them: the demo's guest request.
#include <cstdio>

#include "guestident.h"

int main() {
  char uuid[64] = {0};
  char serial[64] = {0};
  int rcUuid = ORVAGetUUID(uuid, sizeof uuid);
  int rcSerial = ORVAGetSerialNumber(serial, sizeof serial);
  printf("guest asked the host: UUID %s (%d), serial number %s (%d)\n",
         rcUuid == 0 ? uuid : "-", rcUuid, rcSerial == 0 ? serial : "-", rcSerial);
  return rcUuid == 0 && rcSerial == 0 ? 0 : 1;
}
