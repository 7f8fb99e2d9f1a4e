#include "daemon/internal/websocket/http_post.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/base/format.h"

namespace tavren::websocket {

namespace {

struct Sink {
  std::string* body;
  size_t max;
  bool overflow = false;
};

size_t OnData(char* ptr, size_t size, size_t n, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  size_t len = size * n;
  if (s->body->size() + len > s->max) {
    s->overflow = true;
    return 0;
  }
  s->body->append(ptr, len);
  return len;
}

int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* canceled = static_cast<const std::function<bool()>*>(userdata);
  return (*canceled && (*canceled)()) ? 1 : 0;
}

}  // namespace

Result<HTTPReply> PostRequest(const HTTPPost& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (!curl) return Error::New("cannot create HTTP client", ErrorKind::kIO);
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());

  HTTPReply reply;
  Sink sink{&reply.body, req.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &req.canceled);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The proxy is chosen by the caller; an empty text keeps libcurl from reading the environment.
  std::string proxy = req.proxy ? req.proxy->String() : "";
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  if (req.proxy && !req.proxy->username.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, req.proxy->username.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, req.proxy->password.c_str());
  }
  if (req.skipVerify) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    if (rc == CURLE_WRITE_ERROR && sink.overflow)
      return base::KindErrorf(ErrorKind::kIO, "reply body exceeds %d bytes", req.maxBody);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Error::New("request canceled", ErrorKind::kCanceled);
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return base::KindErrorf(rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kIO, "Post %q: %s",
                            req.url, text);
  }
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace tavren::websocket
