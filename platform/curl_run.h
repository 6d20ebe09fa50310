// Runs one libcurl transfer on a multi handle instead of curl_easy_perform, so that another
// thread can stop it at once: it sets its abort flag and calls curl_multi_wakeup, which ends
// the poll below without waiting for the network. Header-only: only code that links libcurl
// includes it.
#pragma once

#include <curl/curl.h>

namespace zplat {

// Adds `easy` to `multi`, drives it until it ends and takes it off again. The transfer's
// result; CURLE_ABORTED_BY_CALLBACK when aborted() turned true first, CURLE_FAILED_INIT when
// the multi handle failed. pollSliceMs bounds each wait, so an abort without a wake-up is
// still seen that soon.
template <typename Aborted>
CURLcode RunOnMulti(CURLM* multi, CURL* easy, int pollSliceMs, Aborted aborted) {
  if (aborted()) return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  while (!aborted()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        result = m->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {  // ended without a message: should not happen
      result = CURLE_FAILED_INIT;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, pollSliceMs, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace zplat
