// hostpeer: the hypervisor's end of the host channel, for shell scripts.
// Options are in README.md beside this folder's sources.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostpeer/host_peer.h"
#include "testbed/fake_port.h"

namespace {

// The signal handler sets this; Serve checks it only between pump turns.
volatile sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

struct Options {
  bool port = false;
  bool queue = false;
  // Kept in order of first mention, one entry per command.
  std::vector<std::pair<uint32_t, hostpeer::Reply>> replies;
  std::vector<uint32_t> awaits;
  std::vector<hostpeer::HostCommand> sends;
  // Each await and each send gets this time-out separately.
  hostpeer::Ms timeout{5000};
  // When set, the peer serves this long after the sends, and zero means until a signal.
  std::optional<hostpeer::Ms> serve;
};

[[noreturn]] void Usage(const char* why) {
  fprintf(stderr,
          "hostpeer: %s\n"
          "usage: hostpeer (--port | --queue) [--reply CMD=TEXT] [--reply-hex CMD=HEX]\n"
          "                [--err CMD=N] [--delay CMD=MS] [--silent CMD] [--out-len CMD=N]\n"
          "                [--split CMD=BYTES,MS] [--await CMD] [--send CMD[,VER[,TEXT]]]\n"
          "                [--timeout MS] [--serve MS]\n",
          why);
  // Usage errors exit with 2, while a failed await or send exits with 1.
  exit(2);
}

// Decimal only. It rejects empty text, trailing characters and values that strtoul reports as out
// of range.
unsigned long Number(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) Usage((std::string("bad ") + what + ": " + text).c_str());
  return v;
}

// "CMD=VALUE": the command code and the value.
std::pair<uint32_t, std::string> CommandAnd(const char* arg) {
  const char* eq = strchr(arg, '=');
  if (eq == nullptr) Usage((std::string("expected CMD=VALUE: ") + arg).c_str());
  // Splits at the first '=' only: "7=a=b" gives command 7 and value "a=b".
  return {static_cast<uint32_t>(Number(std::string(arg, eq), "command")), eq + 1};
}

// Two digits make each byte: "4a00" gives 0x4a and 0x00. Unlike --reply, no NUL is added.
std::string FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) Usage("odd number of hex digits");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], '\0'};
    char* end = nullptr;
    long v = strtol(pair, &end, 16);
    if (*end != '\0') Usage((std::string("bad hex: ") + hex).c_str());
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// The reply of a command, made on first mention.
hostpeer::Reply& ReplyOf(Options& o, uint32_t command) {
  for (auto& r : o.replies)
    if (r.first == command) return r.second;
  o.replies.push_back({command, hostpeer::Reply{}});
  return o.replies.back().second;
}

// Accepts "CMD", "CMD,VER" or "CMD,VER,TEXT". "12,2,on" gives command 12, version 2 and the 3
// bytes "on\0"; without TEXT the data stays empty.
hostpeer::HostCommand ParseSend(const std::string& arg) {
  hostpeer::HostCommand cmd;
  size_t c1 = arg.find(',');
  cmd.command = static_cast<uint32_t>(Number(arg.substr(0, c1), "command"));
  if (c1 != std::string::npos) {
    size_t c2 = arg.find(',', c1 + 1);
    cmd.version = static_cast<uint32_t>(Number(arg.substr(c1 + 1, c2 - c1 - 1), "version"));
    if (c2 != std::string::npos) {
      cmd.data = arg.substr(c2 + 1);
      cmd.data.push_back('\0');  // a text counts its NUL
    }
  }
  return cmd;
}

Options Parse(int argc, char** argv) {
  // The codes start at 256, clear of the short option characters 'p' and 'q'.
  enum { kReply = 256, kReplyHex, kErr, kDelay, kSilent, kOutLen, kSplit, kAwait, kSend, kTimeout, kServe };
  static const struct option longOpts[] = {
      {"port", no_argument, nullptr, 'p'},          {"queue", no_argument, nullptr, 'q'},
      {"reply", required_argument, nullptr, kReply}, {"reply-hex", required_argument, nullptr, kReplyHex},
      {"err", required_argument, nullptr, kErr},     {"delay", required_argument, nullptr, kDelay},
      {"silent", required_argument, nullptr, kSilent}, {"out-len", required_argument, nullptr, kOutLen},
      {"split", required_argument, nullptr, kSplit}, {"await", required_argument, nullptr, kAwait},
      {"send", required_argument, nullptr, kSend},   {"timeout", required_argument, nullptr, kTimeout},
      {"serve", required_argument, nullptr, kServe}, {nullptr, 0, nullptr, 0}};
  Options o;
  int opt;
  // The empty short-option string means only long options are accepted.
  while ((opt = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
    switch (opt) {
      case 'p': o.port = true; break;
      case 'q': o.queue = true; break;
      case kReply: {
        auto [cmd, text] = CommandAnd(optarg);
        ReplyOf(o, cmd).data = text + std::string(1, '\0');
        break;
      }
      case kReplyHex: {
        auto [cmd, hex] = CommandAnd(optarg);
        ReplyOf(o, cmd).data = FromHex(hex);
        break;
      }
      case kErr: {
        auto [cmd, n] = CommandAnd(optarg);
        ReplyOf(o, cmd).errCode = static_cast<int32_t>(Number(n, "errCode"));
        break;
      }
      case kDelay: {
        auto [cmd, ms] = CommandAnd(optarg);
        ReplyOf(o, cmd).delay = hostpeer::Ms(Number(ms, "delay"));
        break;
      }
      case kSilent: ReplyOf(o, static_cast<uint32_t>(Number(optarg, "command"))).silent = true; break;
      case kOutLen: {
        auto [cmd, n] = CommandAnd(optarg);
        ReplyOf(o, cmd).dataOutLen = static_cast<uint32_t>(Number(n, "length"));
        break;
      }
      case kSplit: {
        auto [cmd, split] = CommandAnd(optarg);
        size_t comma = split.find(',');
        if (comma == std::string::npos) Usage("--split wants CMD=BYTES,MS");
        ReplyOf(o, cmd).splitAt = Number(split.substr(0, comma), "bytes");
        // "--split 9=16,200" writes the first 16 bytes of command 9's reply, then the rest 200 ms
        // later.
        ReplyOf(o, cmd).splitPause = hostpeer::Ms(Number(split.substr(comma + 1), "pause"));
        break;
      }
      case kAwait: o.awaits.push_back(static_cast<uint32_t>(Number(optarg, "command"))); break;
      case kSend: o.sends.push_back(ParseSend(optarg)); break;
      case kTimeout: o.timeout = hostpeer::Ms(Number(optarg, "time-out")); break;
      case kServe: o.serve = hostpeer::Ms(Number(optarg, "serve time")); break;
      default: Usage("unknown option");
    }
  }
  if (optind != argc) Usage("unexpected argument");
  // Refuses both and refuses neither.
  if (o.port == o.queue) Usage("choose one of --port and --queue");
  return o;
}

void Print(const char* kind, const VMCommMessage& frame) {
  printf("%-13s %s\n", kind, hostpeer::Describe(frame).c_str());
}

// Serves for `time`, or until a signal when `time` is zero.
void Serve(hostpeer::HostPeer& peer, hostpeer::Ms time) {
  hostpeer::Clock::time_point end = hostpeer::Clock::now() + time;
  while (!g_stop && (time.count() == 0 || hostpeer::Clock::now() < end)) peer.Pump(hostpeer::Ms(20));
}

// Awaits come first in the given order, then each send waits for its own answer, then serving. A
// failure sets the status to 1 but does not stop the later steps.
int Run(const Options& o) {
  // port is declared before peer, so it is destroyed after it.
  std::unique_ptr<testbed::FakePort> port;
  std::unique_ptr<hostpeer::Link> link;
  if (o.port) {
    port = std::make_unique<testbed::FakePort>();
    link = hostpeer::PortLink(port->MasterFd());
    // This line comes before any waiting, so a script can read the paths and start the guest side.
    printf("ready         port %s on %s\n", port->DevicePath().c_str(), port->SlavePath().c_str());
  } else {
    link = hostpeer::QueueLink();
    printf("ready         queues\n");
  }
  hostpeer::HostPeer peer(std::move(link));
  peer.SetObserver(Print);
  for (const auto& [cmd, reply] : o.replies) peer.SetReply(cmd, reply);

  int rc = 0;
  for (uint32_t cmd : o.awaits) {
    if (!peer.WaitAnnouncement(cmd, o.timeout)) {
      printf("no-announce   cmd=%u within %lld ms\n", cmd, static_cast<long long>(o.timeout.count()));
      rc = 1;
    }
  }
  for (const hostpeer::HostCommand& cmd : o.sends) {
    int64_t id = peer.Send(cmd);
    if (!peer.WaitAnswer(id, o.timeout)) {
      printf("no-answer     mtype=%lld within %lld ms\n", static_cast<long long>(id),
             static_cast<long long>(o.timeout.count()));
      rc = 1;
    }
  }
  // Without --serve, a run that has sends ends after the last answer, and a run without sends
  // serves until a signal.
  if (o.serve) {
    Serve(peer, *o.serve);
  } else if (o.sends.empty()) {
    Serve(peer, hostpeer::Ms(0));
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering sends each printed record through a pipe as soon as it is complete.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o = Parse(argc, argv);
  // The handlers only end Serve; waits for announcements or answers still run to their time-outs.
  signal(SIGTERM, OnStop);
  signal(SIGINT, OnStop);
  try {
    return Run(o);
  } catch (const std::exception& e) {
    fprintf(stderr, "hostpeer: %s\n", e.what());
    return 1;
  }
}
