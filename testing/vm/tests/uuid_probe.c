/* A program of the guest that asks the host for its UUID, the way the
 * system's own programs do, and shows the answer on the console. */
#include <stdio.h>

#include "guestident.h"

int main(void) {
  char uuid[64];
  if (ORVAGetUUID(uuid, (int)sizeof uuid) != 0) {
    puts("guest: uuid failed");
    return 1;
  }
  printf("guest: uuid %s\n", uuid);
  return 0;
}
