/*
 * Turns a Request into one libcurl transfer and its outcome into a Response or a typed Error.
 * CurlPerform owns all that the transfer borrows: the easy handle, the header lists, the error
 * buffer and the Exchange. Configure points libcurl at them, then Run drives the transfer while
 * OnHeader and OnBody fill the Exchange. The callbacks run inside curl_multi_perform on the
 * calling thread, so the Exchange needs no lock. Only afterwards is the outcome judged: a stop
 * first, then libcurl's failure, then a head or body that was cut short.
 */
#include "platform/http/curl.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::http {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A curl_slist that frees itself.
class List {
 public:
  void Append(const std::string& item) {
    curl_slist* grown = curl_slist_append(list_.get(), item.c_str());
    // list_ still owns the old list here, because a failed append leaves it untouched.
    if (grown == nullptr) return;  // out of memory: the item is left out and the request goes on
    (void)list_.release();         // `grown` now heads the same list
    list_.reset(grown);
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, ListDeleter> list_;
};

// The state of one exchange that libcurl's callbacks fill in.
struct Exchange {
  // Borrowed: the caller's request must stay alive until CurlPerform returns.
  const Request* req = nullptr;
  CURL* curl = nullptr;
  Response resp;
  bool headEnded = false;  // the last reply's head reached its blank line
  // Set by OnBody when it refuses a chunk, so that Failure can tell this from other causes of
  // CURLE_WRITE_ERROR.
  bool tooLarge = false;
  bool sinkStopped = false;
};

// Works in the middle of a transfer (for OnBody's sink) as well as after it. The length stays -1
// when the reply announces none.
Head HeadOf(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_off_t len = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  return Head{static_cast<int>(code), static_cast<int64_t>(len)};
}

// libcurl hands over one header line at a time, without a terminating zero. Returning anything but
// the full length makes it abort the transfer, and no exception may leave the function because its
// caller is C code.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  try {
    std::string_view line(data, len);
    if (base::HasPrefix(line, "HTTP/")) {  // a new reply (after a 1xx or a followed redirect)
      // Each reply starts afresh, so only the last one's headers are kept. A complete 100 head
      // followed by a 200 head that is cut off must still count as unfinished.
      ex->headEnded = false;
      ex->resp.headers.clear();
      ex->resp.statusLine = base::TrimSpace(line);
    } else if (line == "\r\n" || line == "\n") {
      ex->headEnded = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // Splits at the first colon only, so a value may contain more of them. "x-two:  b \r\n" is
      // stored as "x-two" and "b".
      ex->resp.headers.emplace_back(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
    }
    return len;
  } catch (...) {
    return 0;  // out of memory: ends the transfer as failed
  }
}

// Delivers each chunk either to the request's sink or to resp.body, never to both; maxBody bounds
// only the second. Returning 0 for a chunk makes libcurl end the transfer with CURLE_WRITE_ERROR.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  try {
    if (ex->req->onBody) {
      if (ex->req->onBody(HeadOf(ex->curl), std::string_view(data, len))) return len;
      ex->sinkStopped = true;
      return 0;
    }
    // Checked before appending, so the stored body never exceeds maxBody. With maxBody 4, a 5-byte
    // "hello" gives 0 + 5 > 4 and is refused whole; a body of exactly 4 bytes passes.
    if (ex->resp.body.size() + len > ex->req->maxBody) {
      ex->tooLarge = true;
      return 0;
    }
    ex->resp.body.append(data, len);
    return len;
  } catch (...) {
    ex->sinkStopped = true;
    return 0;
  }
}

long Millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

void Configure(CURL* c, const Request& req, Exchange& ex, List& headers, List& connectTo, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  const std::string& m = req.method;
  // HEAD is tested first, so a body set on such a request is not sent.
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.body || m == "POST" || m == "PUT") {
    const std::string& body = req.body ? *req.body : std::string();
    // The size has to be set before COPYPOSTFIELDS, which copies that many bytes. Without it
    // libcurl would measure the body with strlen and cut it at its first zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    // The body options turn the request into a POST, so any other method has to put its own name
    // back.
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  // No request waits for a "100 Continue" first: every body here is small or the peer is ours.
  headers.Append("Expect:");
  for (const auto& [k, v] : req.headers) headers.Append(k + ": " + v);
  // libcurl keeps the pointer and does not copy the list. It is therefore set after the last
  // Append, and the list belongs to CurlPerform, which outlives the transfer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!req.unixSocket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
  if (!req.connectTo.empty()) {
    connectTo.Append("::" + req.connectTo);
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  if (req.followRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.redirectProtocols.c_str());
  }
  if (req.proxy) {
    // If this option is left unset, libcurl consults the proxy environment variables itself.
    curl_easy_setopt(c, CURLOPT_PROXY, req.proxy->c_str());
    if (!req.proxyUser.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, req.proxyUser.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, req.proxyPassword.c_str());
    }
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, req.verifyTLS ? 1L : 0L);
  // The value 2 is what makes libcurl require that the certificate names the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, req.verifyTLS ? 2L : 0L);
  if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  if (req.decodeContent) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // No signals: the program is multi-threaded, so time-outs (name resolution included) rely on the
  // threaded resolver libcurl is built with here.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Durations of zero or less leave libcurl's defaults, which for the whole transfer means no
  // limit.
  if (req.connectTimeout.count() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Millis(req.connectTimeout));
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(req.timeout));
  if (req.receiveBuffer > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(req.receiveBuffer));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
}

// Runs the transfer in a multi handle of its own, whose wait a stop on `cancel` wakes at once
// (instead of at libcurl's next progress check). Sets *canceled when the stop ended it.
CURLcode Run(CURL* c, std::stop_token cancel, bool* canceled, std::string* why) {
  // Stopped beforehand: returns before the handle is added, so no connection is opened.
  if (cancel.stop_requested()) {
    *canceled = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) {
    *why = "curl_multi_init failed";
    return CURLE_FAILED_INIT;
  }
  CURLM* m = multi.get();
  if (CURLMcode mc = curl_multi_add_handle(m, c); mc != CURLM_OK) {
    *why = curl_multi_strerror(mc);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  {
    // curl_multi_wakeup may be called from another thread while this one polls. The inner block
    // matters: leaving it destroys the callback, which waits for one that is still running, so `m`
    // is never used after its cleanup.
    std::stop_callback wake(cancel, [m] { curl_multi_wakeup(m); });
    for (bool finished = false; !finished;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        *why = curl_multi_strerror(mc);
        // `why` holds the reason here, and CurlPerform prefers it to the text for this code.
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      // Transfer results arrive only as messages; curl_multi_perform's own return value tells just
      // whether the multi handle works.
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      // Tested before the stop, so an exchange that finished in this round keeps its result even
      // if a stop arrived meanwhile.
      if (finished) break;
      if (cancel.stop_requested()) {
        *canceled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Returns early on socket activity, a libcurl timer or a wakeup. A wakeup sent between the
      // check above and this call is remembered, so that stop is not missed.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  // The handle leaves the multi handle before either is freed; its result is already read.
  (void)curl_multi_remove_handle(m, c);
  return result;
}

// Maps libcurl's code to an error kind and, where callers need to tell causes apart, to a wrapped
// sentinel.
Error Failure(CURLcode rc, const Exchange& ex, const std::string& text) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return Error::New(text, ErrorKind::kTimeout);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return Error::Wrapped(text, ErrTLSVerify(), ErrorKind::kIO);
    case CURLE_PARTIAL_FILE: return Error::Wrapped(text, ErrIncomplete(), ErrorKind::kIO);
    case CURLE_WRITE_ERROR:
      if (ex.tooLarge)
        return Error::Wrapped(base::Sprintf("reply body exceeds %d bytes", ex.req->maxBody), ErrBodyTooLarge(),
                              ErrorKind::kIO);
      return Error::New(text, ErrorKind::kIO);
    default: return Error::New(text, ErrorKind::kIO);
  }
}

// These replies end with their head, whatever Content-Length says; a 204 announcing 10 bytes is
// complete with none.
bool NoBodyExpected(const Request& req, int status) {
  return req.method == "HEAD" || status < 200 || status == 204 || status == 304;
}

}  // namespace

void InitCurl() {
  // Threads that arrive during the first call wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });  // a failure shows in curl_easy_init
}

Result<Response> CurlPerform(const Request& req, std::stop_token cancel) {
  InitCurl();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error::New("cannot create HTTP client", ErrorKind::kIO);
  CURL* c = easy.get();
  Exchange ex;
  ex.req = &req;
  ex.curl = c;
  List headers, connectTo;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Configure(c, req, ex, headers, connectTo, errbuf);

  bool canceled = false;
  std::string why;
  CURLcode rc = Run(c, cancel, &canceled, &why);
  // Has to come before the check of `rc`: a stopped run also returns an error code, which Failure
  // would report as kIO.
  if (canceled) return Error::New("context canceled", ErrorKind::kCanceled);
  if (rc != CURLE_OK) {
    // The buffer holds the detail of this particular failure; the generic text serves when libcurl
    // wrote none.
    if (why.empty()) why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Failure(rc, ex, why);
  }
  const Head head = HeadOf(c);
  ex.resp.status = head.status;
  ex.resp.contentLength = head.contentLength;
  // libcurl takes a connection closed in the middle of a head as the end of a reply without a body.
  if (!ex.headEnded) return Error::Wrapped("the reply ended inside its head", ErrIncomplete(), ErrorKind::kIO);
  curl_off_t got = 0;
  curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &got);
  // For example, 5 bytes received of 10 announced is an error. A length of -1 means none was
  // announced, so there is nothing to compare.
  if (!req.decodeContent && head.contentLength >= 0 && got < head.contentLength && !NoBodyExpected(req, head.status))
    return Error::Wrapped(base::Sprintf("the reply ended after %d of %d body bytes", got, head.contentLength),
                          ErrIncomplete(), ErrorKind::kIO);
  char* location = nullptr;
  // The string belongs to the easy handle, so it is copied before that is freed. It is null when
  // the reply asks for no redirect that was left unfollowed.
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) ex.resp.redirectURL = location;
  // Without the move the whole body would be copied, since a member of a local is not moved
  // implicitly.
  return std::move(ex.resp);
}

}  // namespace tavren::http
