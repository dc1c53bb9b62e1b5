#include "enrollment/api/curl_library.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace vandrel::daemon::enrollment {

namespace {

using LoadResult = boost::system::result<const CurlLibrary*, HttpClientError>;

HttpClientError unusable(std::string text) {
    return HttpClientError{HttpClientError::Kind::Transport, std::move(text), {}};
}

// The name of the first function the library lacks, or null when it has them all.
const char* bind_all(void* handle, CurlLibrary& l, decltype(&::curl_global_init)& global_init) {
    const char* missing = nullptr;
    const auto bind = [handle, &missing](const char* name, auto& function) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
        if (function == nullptr && missing == nullptr) {
            missing = name;
        }
    };
    bind("curl_global_init", global_init);
    bind("curl_easy_init", l.easy_init);
    bind("curl_easy_cleanup", l.easy_cleanup);
    bind("curl_easy_setopt", l.easy_setopt);
    bind("curl_easy_getinfo", l.easy_getinfo);
    bind("curl_easy_strerror", l.easy_strerror);
    bind("curl_slist_append", l.slist_append);
    bind("curl_slist_free_all", l.slist_free_all);
    bind("curl_multi_init", l.multi_init);
    bind("curl_multi_cleanup", l.multi_cleanup);
    bind("curl_multi_add_handle", l.multi_add_handle);
    bind("curl_multi_remove_handle", l.multi_remove_handle);
    bind("curl_multi_perform", l.multi_perform);
    bind("curl_multi_info_read", l.multi_info_read);
    bind("curl_multi_poll", l.multi_poll);
    bind("curl_multi_wakeup", l.multi_wakeup);
    return missing;
}

}  // namespace

LoadResult CurlLoader::load(const char* file) {
    // The library's one-time set-up is not safe to race with other threads' first use.
    std::lock_guard lock(mutex_);
    if (loaded_) {
        return &library_;
    }
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        return unusable(std::string("cannot load ") + file + ": " + (reason != nullptr ? reason : ""));
    }
    CurlLibrary library{};
    decltype(&::curl_global_init) global_init = nullptr;
    if (const char* missing = bind_all(handle, library, global_init)) {
        ::dlclose(handle);
        return unusable(std::string("libcurl lacks ") + missing);
    }
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        // Closing it could unmap state that the failed set-up left registered.
        return unusable("libcurl could not be initialised");
    }
    // Never closed: the library's global state lives as long as the process.
    library_ = library;
    loaded_ = true;
    return &library_;
}

LoadResult curl_library() {
    static CurlLoader loader;
    return loader.load(kCurlLibraryFile);
}

}  // namespace vandrel::daemon::enrollment
