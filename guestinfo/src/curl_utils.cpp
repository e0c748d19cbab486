// One HTTP GET into a caller's buffer.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "bounded_text.h"
#include "curl_direct.h"
#include "hostquery.h"
#include "no_throw.h"
#include "vmcomm_log.h"

namespace {

constexpr long kTransferTimeoutS = 10;

// What one transfer keeps of the body. The server decides how much it
// sends; only what the caller's buffer can hold is kept, and the rest is
// taken and dropped so the transfer still completes.
struct Body {
  std::string text;
  size_t limit = 0;
};

// libcurl is C: nothing may be thrown through it. Returning less than was
// offered makes it end the transfer with a write error.
size_t curlWriteCallback(char *data, size_t size, size_t nmemb, void *userdata) {
  Body *body = static_cast<Body *>(userdata);
  size_t offered = size * nmemb;
  size_t room = body->limit - body->text.size();
  try {
    body->text.append(data, offered < room ? offered : room);
  } catch (...) {
    return 0;
  }
  return offered;
}

struct CurlCleanup {
  void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};

int Fetch(const char *url, char *out, int size, bool direct) {
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (curl == nullptr) {
    VMCOMM_LOG(LOG_ERR, "Failed to init curl");
    return -1;
  }
  Body body;
  body.limit = static_cast<size_t>(size) - 1;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTransferTimeoutS);
  // The time-out must not be a SIGALRM: the calling program owns its signals.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, curlWriteCallback);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  // libcurl takes a proxy from the environment; whoever sets the variable,
  // or runs the proxy, would answer in the service's place.
  if (direct) curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    VMCOMM_LOG(LOG_ERR, "Curl response error: %s", curl_easy_strerror(rc));
    return -1;
  }
  CopyText(out, size, body.text);
  return 0;
}

int Get(const char *url, char *out, int size, bool direct) {
  if (url == nullptr || !BufferUsable(out, size)) {
    VMCOMM_LOG(LOG_ERR, "bad parameter");
    return -1;
  }
  return NoThrow([&] { return Fetch(url, out, size, direct); });
}

}  // namespace

int CurlGetStringDirect(const char *url, char *out, int size) { return Get(url, out, size, true); }

extern "C" GUESTINFO_API int curlGetString(const char *url, char *out, int size) {
  return Get(url, out, size, false);
}
