/*
 * Runs an HTTP/1.0 server on a loopback address. The constructor adds the address to lo, binds and
 * listens, then starts a thread that accepts one connection at a time. For each connection it
 * records the request line and writes back the current canned response. SetResponse and
 * RequestLines share response_ and requestLines_ with that thread under mu_. The response is
 * copied per connection, so a change takes effect from the next connection on. The destructor sets
 * stop_ and joins the thread, which checks stop_ every 50 ms; a response still being paced out or
 * held silent delays that.
 */
#include "testbed/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testbed {
namespace {

// "ip addr add <address>/32 dev lo"; an address already there is fine.
void AddLoopbackAddress(const std::string& address) {
  std::string cidr = address + "/32";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork for ip failed");
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);  // "already assigned" is no news
    if (null >= 0) dup2(null, STDERR_FILENO);
    const char* argv[] = {"/sbin/ip", "addr", "add", cidr.c_str(), "dev", "lo", nullptr};
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit with 0 means the address was added, and exit status 2 is let through as the case
  // of an address already present. A signal, a failed exec (127) or any other status throws.
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2)) {
    throw std::runtime_error("ip addr add " + cidr + " failed");
  }
}

// Reads until the end of the request headers (or the peer stops); returns
// the request line.
std::string ReadRequest(int fd) {
  std::string head;
  char buf[1024];
  // Stops at the blank line, at 64 KiB, after 5 s without data, or at EOF. The result is
  // everything before the first CRLF, or the whole head if there is none; "GET /x
  // HTTP/1.1\r\nHost: a\r\n\r\n" gives "GET /x HTTP/1.1".
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head.substr(0, head.find("\r\n"));
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away; nothing more to tell it
    done += static_cast<size_t>(n);
  }
}

}  // namespace

HttpServer::HttpServer(std::string address, uint16_t port) {
  AddLoopbackAddress(address);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  // SO_REUSEADDR lets a later server bind the same address and port while earlier connections
  // linger in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener_, 16) != 0) {
    close(listener_);
    throw std::runtime_error("cannot listen on " + address + ": " + strerror(errno));
  }
  // Started last, once listener_ is valid, because Run reads it straight away.
  thread_ = std::thread([this] { Run(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  thread_.join();
  close(listener_);
}

void HttpServer::SetResponse(HttpResponse response) {
  std::lock_guard<std::mutex> lock(mu_);
  response_ = std::move(response);
}

std::vector<std::string> HttpServer::RequestLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requestLines_;
}

// One connection at a time is all the code under test makes.
void HttpServer::Run() {
  while (!stop_) {
    struct pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    close(fd);
  }
}

void HttpServer::Answer(int fd) {
  std::string line = ReadRequest(fd);
  HttpResponse response;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requestLines_.push_back(line);
    response = response_;
  }
  // A silent response reads the request but never answers, holding the connection open until the
  // server stops, so the client sees a timeout.
  if (response.silent) {
    while (!stop_) usleep(20000);
    return;
  }
  // Each piece in a segment of its own, so the client sees them apart.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  WriteAll(fd, "HTTP/1.0 " + response.status +
                   "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
  bool first = true;
  // Pieces go out repeat times in order, with a pause before every piece but the very first.
  // Pieces {a,b} with repeat 2 send a, pause, b, pause, a, pause, b. A repeat of 0 sends only the
  // headers.
  for (size_t round = 0; round < response.repeat; ++round) {
    for (const std::string& piece : response.pieces) {
      if (!first) std::this_thread::sleep_for(response.pause);
      first = false;
      WriteAll(fd, piece);
    }
  }
}

}  // namespace testbed
