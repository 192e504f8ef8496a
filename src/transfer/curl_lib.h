// The libcurl functions the wrapper calls, reached through one table. On
// Linux the library is loaded on first use, so a program that makes no HTTP
// exchange (a TCP or UDP test, a probe) does not load it, nor the score of
// libraries it brings, at every start. On Windows it is linked in.
#pragma once

#include <curl/curl.h>

namespace velmora::transfer::detail {

struct CurlLib {
  decltype(&curl_global_init) global_init;
  decltype(&curl_version_info) version_info;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Loads the library the first time (any thread). A system without it cannot
// run HTTP at all: the program stops with the loader's message, as it would
// have at start had it been linked.
const CurlLib& curl();

}  // namespace velmora::transfer::detail
