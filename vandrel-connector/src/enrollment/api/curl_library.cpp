#include "enrollment/api/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace vandrel::daemon::enrollment {

namespace {

constexpr const char* kLibraryFile = "libcurl.so.4";

struct Loaded {
    CurlLibrary library{};
    bool usable = false;
    std::string error;
};

template <class F>
bool bind(void* handle, const char* name, F& function, std::string& error) {
    function = reinterpret_cast<F>(::dlsym(handle, name));
    if (function == nullptr) {
        error = std::string("libcurl lacks ") + name;
        return false;
    }
    return true;
}

Loaded load() {
    Loaded loaded;
    // Never closed: the library's global state lives as long as the process.
    void* handle = ::dlopen(kLibraryFile, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        loaded.error = std::string("cannot load ") + kLibraryFile + ": " + (reason != nullptr ? reason : "");
        return loaded;
    }
    auto& l = loaded.library;
    decltype(&::curl_global_init) global_init = nullptr;
    auto& e = loaded.error;
    loaded.usable = bind(handle, "curl_global_init", global_init, e) &&
                    bind(handle, "curl_easy_init", l.easy_init, e) &&
                    bind(handle, "curl_easy_cleanup", l.easy_cleanup, e) &&
                    bind(handle, "curl_easy_setopt", l.easy_setopt, e) &&
                    bind(handle, "curl_easy_getinfo", l.easy_getinfo, e) &&
                    bind(handle, "curl_easy_strerror", l.easy_strerror, e) &&
                    bind(handle, "curl_slist_append", l.slist_append, e) &&
                    bind(handle, "curl_slist_free_all", l.slist_free_all, e) &&
                    bind(handle, "curl_multi_init", l.multi_init, e) &&
                    bind(handle, "curl_multi_cleanup", l.multi_cleanup, e) &&
                    bind(handle, "curl_multi_add_handle", l.multi_add_handle, e) &&
                    bind(handle, "curl_multi_remove_handle", l.multi_remove_handle, e) &&
                    bind(handle, "curl_multi_perform", l.multi_perform, e) &&
                    bind(handle, "curl_multi_info_read", l.multi_info_read, e) &&
                    bind(handle, "curl_multi_poll", l.multi_poll, e) &&
                    bind(handle, "curl_multi_wakeup", l.multi_wakeup, e);
    if (loaded.usable && global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        loaded.usable = false;
        loaded.error = "libcurl could not be initialised";
    }
    return loaded;
}

}  // namespace

const CurlLibrary* curl_library(std::string& error) {
    // The library's one-time set-up is not safe to race with other threads' first use.
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = load(); });
    if (!loaded.usable) {
        error = loaded.error;
        return nullptr;
    }
    return &loaded.library;
}

}  // namespace vandrel::daemon::enrollment
