#include "enrollment/api/http.hpp"

#include "async/blocking.hpp"
#include "enrollment/api/curl_library.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vandrel::daemon::enrollment {

namespace {

using Result = boost::system::result<HttpReply, HttpClientError>;

Result failure(HttpClientError::Kind kind, std::string text) {
    return Result(boost::system::in_place_error, HttpClientError{kind, std::move(text), {}});
}

bool usable_field_value(const std::string& value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20U && byte != '\t') || byte == 0x7FU) {
            return false;
        }
    }
    return true;
}

struct Exchange {
    std::mutex mutex;
    // Set while the exchange runs; the waiting task wakes it through this handle to cancel it.
    const CurlLibrary* curl = nullptr;
    CURLM* multi = nullptr;
    std::atomic<bool> cancelled{false};

    void interrupt() {
        cancelled = true;
        std::lock_guard lock(mutex);
        if (multi != nullptr) {
            curl->multi_wakeup(multi);
        }
    }
};

struct Sink {
    std::string body;
    std::size_t limit = 0;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const auto bytes = size * count;
    if (sink->body.size() + bytes > sink->limit) {
        sink->too_large = true;
        return 0;
    }
    sink->body.append(data, bytes);
    return bytes;
}

struct EasyDeleter {
    const CurlLibrary* curl;
    void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct ListDeleter {
    const CurlLibrary* curl;
    void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

void set_trust(const CurlLibrary& curl, CURL* easy) {
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file != nullptr && *file != '\0') {
        curl.easy_setopt(easy, CURLOPT_CAINFO, file);
    }
    const char* dir = std::getenv("SSL_CERT_DIR");
    if (dir != nullptr && *dir != '\0') {
        curl.easy_setopt(easy, CURLOPT_CAPATH, dir);
    }
}

// Runs the transfer through a multi handle, so that a wake-up from another thread ends the wait at once.
CURLcode run_transfer(CURL* easy, Exchange& exchange) {
    const CurlLibrary& curl = *exchange.curl;
    CURLM* multi = curl.multi_init();
    curl.multi_add_handle(multi, easy);
    {
        std::lock_guard lock(exchange.mutex);
        exchange.multi = multi;
    }
    CURLcode outcome = CURLE_OK;
    bool finished = false;
    while (!finished && !exchange.cancelled) {
        int running = 0;
        if (curl.multi_perform(multi, &running) != CURLM_OK) {
            outcome = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl.multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                outcome = message->data.result;
                finished = true;
            }
        }
        if (!finished) {
            curl.multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    {
        std::lock_guard lock(exchange.mutex);
        exchange.multi = nullptr;
    }
    curl.multi_remove_handle(multi, easy);
    curl.multi_cleanup(multi);
    return outcome;
}

Result post_blocking(const HttpRequest& request, const HttpLimits& limits, Exchange& exchange) {
    for (const auto& [name, value] : request.fields) {
        // The value is not shown: it may be the device's token.
        if (!usable_field_value(value)) {
            return failure(HttpClientError::Kind::InvalidRequest,
                           "builder error: invalid value for header field " + name);
        }
    }
    std::string unusable;
    const CurlLibrary* curl = curl_library(unusable);
    if (curl == nullptr) {
        return failure(HttpClientError::Kind::Transport, "HTTP client could not be set up: " + unusable);
    }
    exchange.curl = curl;
    std::unique_ptr<CURL, EasyDeleter> easy(curl->easy_init(), EasyDeleter{curl});
    if (!easy) {
        return failure(HttpClientError::Kind::Transport, "HTTP client could not be set up");
    }
    std::unique_ptr<curl_slist, ListDeleter> fields(nullptr, ListDeleter{curl});
    for (const auto& [name, value] : request.fields) {
        const auto line = name + ": " + value;
        auto* extended = curl->slist_append(fields.get(), line.c_str());
        (void)fields.release();
        fields.reset(extended);
    }
    Sink sink;
    sink.limit = limits.max_body;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    curl->easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl->easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(handle, CURLOPT_POST, 1L);
    curl->easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl->easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl->easy_setopt(handle, CURLOPT_HTTPHEADER, fields.get());
    curl->easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl->easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl->easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl->easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl->easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    set_trust(*curl, handle);

    const CURLcode outcome = run_transfer(handle, exchange);
    if (exchange.cancelled) {
        return failure(HttpClientError::Kind::Cancelled, "request cancelled: the daemon is stopping");
    }
    const std::string text = error_text[0] != '\0' ? std::string(error_text) : curl->easy_strerror(outcome);
    long status = 0;
    curl->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (outcome == CURLE_OPERATION_TIMEDOUT) {
        return failure(HttpClientError::Kind::TimedOut, "operation timed out: " + text);
    }
    if (outcome == CURLE_URL_MALFORMAT || outcome == CURLE_UNSUPPORTED_PROTOCOL) {
        return failure(HttpClientError::Kind::InvalidRequest, "builder error: " + text);
    }
    if (outcome != CURLE_OK && status <= 0) {
        return failure(HttpClientError::Kind::Transport, "error sending request: " + text);
    }

    HttpReply reply;
    reply.status = static_cast<std::uint16_t>(status);
    char* content_type = nullptr;
    if (curl->easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
        content_type != nullptr) {
        reply.content_type = content_type;
    }
    if (sink.too_large) {
        reply.body =
            HttpClientError{HttpClientError::Kind::Body,
                            "response body larger than " + std::to_string(limits.max_body) + " bytes",
                            {}};
    } else if (outcome != CURLE_OK) {
        reply.body = HttpClientError{HttpClientError::Kind::Body, "error reading response body: " + text, {}};
    } else {
        reply.body = std::move(sink.body);
    }
    return reply;
}

}  // namespace

boost::asio::awaitable<Result> http_post(HttpRequest request, HttpLimits limits,
                                         async::CancellationToken token) {
    auto exchange = std::make_shared<Exchange>();
    auto work = [request = std::move(request), limits, exchange] {
        return post_blocking(request, limits, *exchange);
    };
    auto interrupt = [exchange] { exchange->interrupt(); };
    auto result = co_await async::run_blocking(std::move(work), std::move(token), std::move(interrupt));
    co_return result;
}

}  // namespace vandrel::daemon::enrollment
