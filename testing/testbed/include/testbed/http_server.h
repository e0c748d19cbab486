// A small HTTP server inside the sandbox's network namespace, standing in
// for a link-local web service (the cloud metadata service). It adds its
// address to `lo` and answers every request with the one configured
// response, until it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

struct HttpResponse {
  std::string status = "200 OK";
  // The body, written piece by piece with `pause` between, then the
  // connection is closed (HTTP/1.0: the close ends the body).
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause{0};
  size_t repeat = 1;    // the pieces go out this many times over (large bodies)
  bool silent = false;  // read the request, then never answer
};

class HttpServer {
 public:
  // Listens on address:port, adding address/32 to `lo` first.
  explicit HttpServer(std::string address = "169.254.169.254", uint16_t port = 80);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void SetResponse(HttpResponse response);
  // The request lines received so far ("GET /path HTTP/1.1").
  std::vector<std::string> RequestLines() const;

 private:
  void Run();
  void Answer(int fd);

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  HttpResponse response_;
  std::vector<std::string> requestLines_;
  std::thread thread_;
};

}  // namespace testbed
