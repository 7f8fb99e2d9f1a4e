/*
 * Drives one easy handle through a private multi handle, alternating perform, a drain of finished
 * messages and a poll, until the transfer reports its result, the multi handle fails or the
 * context is done.
 */
#include "desktop/core/curl_perform.h"

#include <stop_token>

namespace tavren::desktop {

CURLcode PerformTransfer(const async::Context& ctx, CURL* curl, std::string* errText) {
  if (ctx.Done()) {
    *errText = "context canceled";
    return CURLE_ABORTED_BY_CALLBACK;
  }
  CURLM* multi = curl_multi_init();
  if (!multi) {
    *errText = "curl_multi_init failed";
    return CURLE_FAILED_INIT;
  }
  curl_multi_add_handle(multi, curl);
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    // A cancel wakes the poll at once instead of at its next time-out.
    std::stop_callback wake(ctx.token(), [multi] { curl_multi_wakeup(multi); });
    while (!finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        *errText = curl_multi_strerror(mc);
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (ctx.Done()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        *errText = "context canceled";
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  // The block above has ended first: the stop callback's destructor waits for a callback still
  // running on another thread, so no wakeup can reach the multi handle once it is freed.
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace tavren::desktop
