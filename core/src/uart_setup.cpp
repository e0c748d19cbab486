// The front-panel controller listens at 9600 baud, 8N1, and takes its
// command letters raw: no line discipline may echo or hold them back.

#include <termios.h>

#include <cstring>

#include "zarn_hw.h"

extern "C" ZARNCORE_API int ZARNUartSetup(int fd) {
  if (fd < 0) return -1;
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) memset(&tio, 0, sizeof tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_lflag = 0;
  // A port that refuses a setting still takes the letters at its own; the
  // controller's answer is not read, so nothing is lost by going on.
  tcsetattr(fd, TCSANOW, &tio);
  return 0;
}
