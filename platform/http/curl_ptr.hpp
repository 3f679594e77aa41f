#pragma once
// Owning pointers for libcurl handles, one deleter each: CURL and CURLM are both void unless
// CURL_STRICTER is set, so one overloaded deleter cannot tell them apart. Taking an easy handle out
// of its multi handle before either goes stays with the owner.
#include <curl/curl.h>

#include <memory>

namespace quillmar::platform::http {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace quillmar::platform::http
