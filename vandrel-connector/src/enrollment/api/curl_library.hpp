#pragma once

// libcurl, loaded on the first HTTPS call rather than when the daemon starts: only the one-time enrollment
// uses it, and the library with what it pulls in (GnuTLS, Kerberos, LDAP, SSH, RTMP) keeps about 4 MB
// resident in a daemon that already holds its credentials and never calls it.

#include "enrollment/errors.hpp"

#include <curl/curl.h>
#include <boost/system/result.hpp>

#include <mutex>

namespace vandrel::daemon::enrollment {

struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
};

inline constexpr const char* kCurlLibraryFile = "libcurl.so.4";

// Loads the library once it can: a library that loaded is kept for the life of the process, while a failure
// is not remembered, so that libcurl installed after the daemon started is found by the next enrollment
// attempt without a restart.
class CurlLoader {
  public:
    // The library, or a `Transport` error with the reason. Safe to call from several threads.
    boost::system::result<const CurlLibrary*, HttpClientError> load(const char* file);

  private:
    std::mutex mutex_;
    CurlLibrary library_{};
    bool loaded_ = false;
};

// The process's libcurl, through one loader.
boost::system::result<const CurlLibrary*, HttpClientError> curl_library();

}  // namespace vandrel::daemon::enrollment
