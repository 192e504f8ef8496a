/*
 * Fills one table of libcurl functions on first use and returns that same table afterwards.
 * Outside Windows each entry is looked up by name in a library opened at run time, and a missing
 * library or symbol ends the program, so callers never see a half-filled table. On Windows the
 * entries are the linked functions' own addresses.
 */
#include "transfer/curl_lib.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>

namespace velmora::transfer::detail {
namespace {

#ifndef _WIN32
[[noreturn]] void cannotLoad(const char* what) {
  // dlerror() clears its message when read, so it is called once; it may return null.
  const char* why = dlerror();
  std::fprintf(stderr, "velmora: cannot load %s: %s\n", what, why != nullptr ? why : "not found");
  std::abort();
}

template <typename F>
void bind(void* lib, F& f, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) cannotLoad(name);
  f = reinterpret_cast<F>(sym);
}

CurlLib load() {
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) cannotLoad("libcurl.so.4");
  CurlLib c{};
  bind(lib, c.global_init, "curl_global_init");
  bind(lib, c.version_info, "curl_version_info");
  bind(lib, c.easy_init, "curl_easy_init");
  bind(lib, c.easy_setopt, "curl_easy_setopt");
  bind(lib, c.easy_perform, "curl_easy_perform");
  bind(lib, c.easy_getinfo, "curl_easy_getinfo");
  bind(lib, c.easy_strerror, "curl_easy_strerror");
  bind(lib, c.easy_cleanup, "curl_easy_cleanup");
  bind(lib, c.slist_append, "curl_slist_append");
  bind(lib, c.slist_free_all, "curl_slist_free_all");
  return c;  // the library stays loaded for the life of the process
}
#else
CurlLib load() {
  // Values are matched by position, so this order must follow the fields of CurlLib.
  return {&curl_global_init,  &curl_version_info,  &curl_easy_init,     &curl_easy_setopt,
          &curl_easy_perform, &curl_easy_getinfo,  &curl_easy_strerror, &curl_easy_cleanup,
          &curl_slist_append, &curl_slist_free_all};
}
#endif

}  // namespace

const CurlLib& curl() {
  static const CurlLib lib = load();
  return lib;
}

}  // namespace velmora::transfer::detail
