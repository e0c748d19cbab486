// morvend: the bridge between the host's virtio-serial port and the guest's
// message queues. One thread, one loop: at most one frame from the port to a
// queue, at most one frame from the queue for the host to the port, a trim of
// the response queue, and a sweep of late responses whenever the port is idle.
//
// The port carries bare 4096-byte frames with nothing to resynchronise on, so
// a frame that has begun to cross the port in either direction is always
// completed, never abandoned half-way while the host is there.

#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "freeze_hold.h"
#include "os_version.h"
#include "vmcomm.h"
#include "vmcomm_log.h"
#include "port_frames.h"
#include "vmcomm_mgr.h"
#include "ylibc_error.h"
#include "ylibc_pid_file.h"
#include "ylibc_popen.h"

namespace {

constexpr const char *kPidFile = "/var/run/morvend.pid";
constexpr char kPortName[] = "vchannel";
constexpr long kPassUs = 100000;  // the port wait of one pass
// A frame for the host that cannot start to go out within this many passes
// is answered with an error instead, so its requester learns at once.
constexpr int kWriteWaitPasses = 10;

volatile sig_atomic_t g_stop = 0;
int g_port = -1;
// False while the start's queue reset is still pending: until the queues
// are root's own no step touches them, and frames from the host are dropped.
bool g_queuesReady = false;

struct Outbound {  // the frame in hand for the host, possibly partly written
  VMCommMessage frame;
  size_t sent;
  int waitedPasses;
  bool pending;
  bool queued;  // taken from key 2: a requester may wait for its answer
};
InboundFrame g_in;
Outbound g_out;
// The bridge's own announcements, written before any frame from key 2. They
// go through the same writer, so they too are never cut or written into the
// middle of another frame.
std::deque<VMCommMessage> g_announcements;

uint8_t *Bytes(VMCommMessage &frame) { return reinterpret_cast<uint8_t *>(&frame); }

long MicrosSince(const timeval &start) {
  timeval now;
  gettimeofday(&now, nullptr);
  return (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_usec - start.tv_usec);
}

void SleepRestOfPass(const timeval &start) {
  long left = kPassUs - MicrosSince(start);
  if (left > 0) usleep(static_cast<useconds_t>(left));
}

// Waits up to us for the port to become readable (forWrite false) or
// writable; the result of select.
int WaitPort(bool forWrite, long us) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(g_port, &set);
  timeval tv{us / 1000000L, us % 1000000L};
  return select(g_port + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv);
}

// Writes what the port takes now of len bytes, from *sent on.
Io WriteAvailable(const uint8_t *buf, size_t len, size_t *sent) {
  while (*sent < len) {
    ssize_t n = write(g_port, buf + *sent, len - *sent);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      return Io::kAgain;
    } else if (n < 0 && errno != EINTR) {
      return Io::kError;
    }
  }
  return Io::kDone;
}

void RouteFrame(const VMCommMessage &frame) {
  if (!g_queuesReady || InboundRoute(frame) < 0) VMCOMM_LOG(LOG_ERR, "Failed to send message");
}

void ResetInbound() { InboundReset(&g_in); }

// The sweep rewrites the registry in "/tmp". While a freeze may be held, or
// a freeze or thaw command runs, that write could hang on a frozen file
// system, and the bridge with it: the thaw would never arrive. The shared
// lock keeps a freeze from starting in the middle of a sweep.
void SweepUnlessFrozen() {
  static bool lockFailed = false;
  if (!g_queuesReady) return;
  int fd = freeze_hold::OpenLock();
  if (fd < 0) {
    if (!lockFailed) {
      VMCOMM_LOG(LOG_ERR, "Failed to open %s: %s", freeze_hold::kLockPath, strerror(errno));
    }
    lockFailed = true;
    return;
  }
  lockFailed = false;
  if (flock(fd, LOCK_SH | LOCK_NB) == 0 && !freeze_hold::Held()) VMCommClearAllExpiredMessage();
  close(fd);
}

void StopSignalHandler(int sig) {
  if (sig == SIGTERM) g_stop = 1;
}

int OpenVirtioChannel() {
  char pattern[512];
  snprintf(pattern, sizeof pattern, "/sys/class/virtio-ports/%s/name", "*");
  glob_t found;
  memset(&found, 0, sizeof found);
  if (glob(pattern, 0, nullptr, &found) != 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to glob [%s]", pattern);
    globfree(&found);
    return -1;
  }
  const char *match = nullptr;
  for (size_t i = 0; i < found.gl_pathc && match == nullptr; ++i) {
    const char *path = found.gl_pathv[i];
    FILE *fp = fopen(path, "re");
    if (fp == nullptr) {
      VMCOMM_LOG(LOG_ERR, "Failed to fopen [%s]: %s", path, strerror(errno));
      continue;
    }
    char line[64] = {0};
    // Only the name's length is compared, as the system's own port search
    // does: the line read ends in a line feed, and a longer name that starts
    // with ours ("vchannel1") is taken too.
    if (fgets(line, sizeof line, fp) == nullptr) {
      VMCOMM_LOG(LOG_ERR, "Failed to fgets from [%s]", path);
    } else if (strncmp(line, kPortName, sizeof kPortName - 1) == 0) {
      match = path;
    }
    fclose(fp);
  }
  if (match == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Failed to find [%s] virtio ports", kPortName);
    globfree(&found);
    return -1;
  }
  char name[64] = {0};
  char device[512];
  int rc = -1;
  if (sscanf(match, "/sys/class/virtio-ports/%63[^/]", name) == 1) {
    snprintf(device, sizeof device, "/dev/%s", name);
    // The port must never become our controlling terminal: a hang-up on it
    // would then kill the daemon.
    g_port = open(device, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (g_port < 0) {
      VMCOMM_LOG(LOG_ERR, "Failed to open device %s for vm communication: %s", device,
                 strerror(errno));
    } else {
      rc = 0;
    }
  }
  globfree(&found);
  return rc;
}

void ReadMsgFromHost() {
  timeval start;
  gettimeofday(&start, nullptr);
  int ready = WaitPort(false, kPassUs);
  if (ready < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to read from host: %s", strerror(errno));
    return;
  }
  if (ready == 0) {
    SweepUnlessFrozen();
    return;
  }
  switch (InboundRead(g_port, &g_in)) {
    case Io::kDone:
      RouteFrame(g_in.frame);
      ResetInbound();
      return;
    case Io::kAgain:  // the rest of the frame comes in a later pass
      return;
    case Io::kEnd:
      // Nobody at the host's end: the port reads as ready and empty. The
      // bytes of a frame the host began before it left can never be
      // completed; keeping them would misalign every later frame.
      if (g_in.have > 0) {
        VMCOMM_LOG(LOG_ERR, "Host left in the middle of a frame, %zu bytes dropped", g_in.have);
        ResetInbound();
      }
      SleepRestOfPass(start);
      SweepUnlessFrozen();
      return;
    case Io::kError:
      VMCOMM_LOG(LOG_ERR, "Failed to read from host: %s\n", strerror(errno));
      ResetInbound();
      SleepRestOfPass(start);
      return;
  }
}

// The frame could not reach the port: answer its requester on the response
// queue so it does not wait out its time-out.
void SendErrorTwin(VMCommMessage frame) {
  frame.isRequest = 0;
  frame.isSuccess = 0;
  frame.errCode = VMCOMM_ERR_COMM;
  if (VMCommSendMsgToQueue(VMCOMM_KEY_HOST_RESPONSE, &frame) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to send error response");
  }
}

// The frame in hand goes no further. One of which no byte went out is
// answered on the response queue, so its requester does not wait out its
// time-out; one cut in the middle can only be logged.
void DropPendingFrame() {
  if (g_out.sent > 0) {
    VMCOMM_LOG(LOG_ERR, "Frame %ld cut after %zu bytes", static_cast<long>(g_out.frame.mtype),
               g_out.sent);
  } else if (g_out.queued) {
    SendErrorTwin(g_out.frame);
  }
  g_out.pending = false;
}

void FailPendingFrame(int err) {
  VMCOMM_LOG(LOG_ERR, "Failed to write message to host: %s", strerror(err));
  DropPendingFrame();
}

// Takes the next frame for the host in hand: an announcement, else (when
// queued is true) the oldest frame of key 2. False when there is none.
bool TakeNextFrame(bool queued) {
  memset(&g_out, 0, sizeof g_out);
  if (!g_announcements.empty()) {
    g_out.frame = g_announcements.front();
    g_announcements.pop_front();
  } else if (!queued) {
    return false;
  } else {
    int err = 0;
    if (VMCommReceiveMsgFromQueue(VMCOMM_KEY_TO_HOST, &g_out.frame, 0, &err) < 0) {
      if (err != ENOMSG) {
        VMCOMM_LOG(LOG_ERR,
                   "Failed to receive command message from message queue [host to guest]: %s",
                   strerror(err));
      }
      return false;
    }
    g_out.queued = true;
  }
  g_out.pending = true;
  return true;
}

// Writes what the port takes now of the frame in hand. A frame that has
// begun to go out is finished in later passes, however long the host takes:
// the port's stream has nothing to resynchronise on.
void WriteMsgToHost() {
  int ready = WaitPort(true, kPassUs);
  if (ready < 0) {
    int err = errno;
    VMCOMM_LOG(LOG_ERR, "Failed to write to host: %s\n", strerror(err));
    if (g_out.sent == 0) FailPendingFrame(err);
    return;
  }
  Io io = ready == 0 ? Io::kAgain : WriteAvailable(Bytes(g_out.frame), sizeof g_out.frame, &g_out.sent);
  if (io == Io::kDone) {
    g_out.pending = false;
  } else if (io == Io::kError) {
    FailPendingFrame(errno);
  } else if (g_out.sent == 0 && ++g_out.waitedPasses >= kWriteWaitPasses) {
    // Not one byte went out: the port may say it is writable and still take
    // nothing. The frame can be answered without breaking the stream.
    FailPendingFrame(EAGAIN);
  }
}

// One write step: the frame in hand, or the next one.
void ForwardMsgToHost(bool queued) {
  if (g_out.pending || TakeNextFrame(queued)) WriteMsgToHost();
}

void SendAnnouncement(uint32_t command, uint32_t version, const char *text) {
  VMCommMessage frame;
  memset(&frame, 0, sizeof frame);
  size_t len = strlen(text) + 1;
  if (len > VMCOMM_MAX_DATA_SIZE) return;
  frame.mtype = 1;
  frame.isRequest = 1;
  frame.needResponse = 0;
  frame.command = command;
  frame.cmdVersion = version;
  frame.dataInLen = static_cast<uint32_t>(len);
  memcpy(frame.dataBuf, text, len);
  g_announcements.push_back(frame);
}

void SendGuestState(const char *text) {
  if (text == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Invalid parameter");
    return;
  }
  SendAnnouncement(CMD_HOST_GUEST_STATE, 2, text);
}

void SendOsVersion() {
  char text[512];
  const char *failedKey = "";
  if (ZemOsVersionText(text, sizeof text, &failedKey) < 0) {
    VMCOMM_LOG(LOG_ERR, "Get %s Fail[0x%04X %s:%d]", failedKey, YLIBCErrGet(), ZemErrorFile(),
               YLIBCErrorGetLine());
    return;
  }
  SendAnnouncement(CMD_HOST_GUEST_VERSION, 1, text);
}

// At stop, a frame in hand of which no byte went out is answered at once,
// and the announcements not yet sent are moot.
void DropUnstartedFrames() {
  if (g_out.pending && g_out.sent == 0) DropPendingFrame();
  g_announcements.clear();
}

// The last words: a frame that has begun to cross the port is finished
// first, then the stop is announced.
void AnnounceStop(const char *state) {
  SendGuestState(state);
  while (g_out.pending || !g_announcements.empty()) ForwardMsgToHost(false);
}

// True when the system is going down for a reboot: "/sbin/runlevel" prints
// the previous and the current level, and the current one is 6.
bool RebootPending() {
  FILE *fp = YLIBCPopen("/sbin/runlevel", "r", nullptr);
  if (fp == nullptr) return false;
  char line[32] = {0};
  bool reboot = false;
  if (fgets(line, sizeof line, fp) != nullptr) {
    const char *blank = strchr(line, ' ');
    if (blank != nullptr && blank[1] >= '0' && blank[1] <= '6') {
      reboot = strtol(blank + 1, nullptr, 10) == 6;
    }
  }
  YLIBCPclose(fp);
  return reboot;
}

}  // namespace

int main() {
  if (VMCommDaemonInit(kPidFile) < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to init guest daemon");
    // Two bridges on one port would split the host's frames between them.
    if (YLIBCProcAliveByPidFile(kPidFile) == 1) return 255;
  }
  signal(SIGTERM, StopSignalHandler);
  if (OpenVirtioChannel() < 0) {
    VMCOMM_LOG(LOG_ERR, "Failed to open real path device for vm communication");
    if (g_port >= 0) close(g_port);
    return -1;
  }
  ResetInbound();
  SendGuestState("Guest start");
  SendOsVersion();
  ForwardMsgToHost(false);  // the start goes out before the first wait for the host
  while (g_stop == 0) {
    // A reset that a local user holds up is finished here, a try at a time,
    // so the bridge serves the host (and hears a stop) in the meantime.
    g_queuesReady = VMCommQueuesRetry() == 0;
    ReadMsgFromHost();
    ForwardMsgToHost(g_queuesReady);
    if (g_queuesReady) VMCommCheckExpiredMessage(VMCOMM_KEY_HOST_RESPONSE);
  }
  DropUnstartedFrames();
  AnnounceStop(RebootPending() ? "Guest reboot" : "Guest stop");
  close(g_port);
  return -1;
}
