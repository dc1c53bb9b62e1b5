#include "enrollment/api/curl_library.hpp"

#include <dlfcn.h>

namespace vandrel::daemon::enrollment {

namespace {

template <class F>
bool bind(void* handle, const char* name, F& function, std::string& error) {
    function = reinterpret_cast<F>(::dlsym(handle, name));
    if (function == nullptr) {
        error = std::string("libcurl lacks ") + name;
        return false;
    }
    return true;
}

bool bind_all(void* handle, CurlLibrary& l, decltype(&::curl_global_init)& global_init, std::string& e) {
    return bind(handle, "curl_global_init", global_init, e) &&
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
}

}  // namespace

const CurlLibrary* CurlLoader::load(const char* file, std::string& error) {
    // The library's one-time set-up is not safe to race with other threads' first use.
    std::lock_guard lock(mutex_);
    if (loaded_) {
        return &library_;
    }
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        error = std::string("cannot load ") + file + ": " + (reason != nullptr ? reason : "");
        return nullptr;
    }
    CurlLibrary library{};
    decltype(&::curl_global_init) global_init = nullptr;
    if (!bind_all(handle, library, global_init, error)) {
        ::dlclose(handle);
        return nullptr;
    }
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        // Closing it could unmap state that the failed set-up left registered.
        error = "libcurl could not be initialised";
        return nullptr;
    }
    // Never closed: the library's global state lives as long as the process.
    library_ = library;
    loaded_ = true;
    return &library_;
}

const CurlLibrary* curl_library(std::string& error) {
    static CurlLoader loader;
    return loader.load(kCurlLibraryFile, error);
}

}  // namespace vandrel::daemon::enrollment
