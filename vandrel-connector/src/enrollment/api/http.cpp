#include "enrollment/api/http.hpp"

#include "async/blocking.hpp"
#include "daemon_log_targets.hpp"
#include "enrollment/api/curl_library.hpp"
#include "log/log.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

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
    // Set while the exchange runs; the waiting task wakes it through this handle to tell it to stop.
    const CurlLibrary* curl = nullptr;
    CURLM* multi = nullptr;
    std::atomic<bool> stop_requested{false};
    // Set by the transfer when the stop request ended it.
    bool cancelled = false;

    void interrupt() {
        stop_requested = true;
        std::lock_guard lock(mutex);
        if (multi != nullptr) {
            curl->multi_wakeup(multi);
        }
    }
};

// How much of the request has left: libcurl reports each piece of the body as it hands it to the
// connection, through its debug callback, which is called with CURLOPT_VERBOSE only.
struct Upload {
    std::size_t body_size = 0;
    std::size_t body_sent = 0;
    bool head_sent = false;

    // The whole request is on its way to the server, which may act on it before the reply.
    bool on_the_wire() const { return head_sent && body_sent >= body_size; }
};

int watch_upload(CURL* /*easy*/, curl_infotype type, char* /*data*/, std::size_t size, void* user) {
    auto* upload = static_cast<Upload*>(user);
    if (type == CURLINFO_HEADER_OUT) {
        upload->head_sent = true;
    } else if (type == CURLINFO_DATA_OUT) {
        upload->body_sent += size;
    }
    return 0;
}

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

// Runs the transfer through a multi handle, so that a wake-up from another thread ends the wait at once. A
// stop request ends it at once while the request has not left; once it has, the cloud may already have
// issued the credentials (it hands a password out only once), so the exchange gets `stop_grace` to finish.
// Whether the request has left is decided here, on the transfer's own thread between two steps of it, from
// what those steps reported: a stop request that comes while the last piece of the body goes out is decided
// with that piece counted, never before it.
CURLcode run_transfer(CURL* easy, const Upload& upload, std::chrono::milliseconds stop_grace,
                      Exchange& exchange) {
    using Clock = std::chrono::steady_clock;
    const CurlLibrary& curl = *exchange.curl;
    CURLM* multi = curl.multi_init();
    curl.multi_add_handle(multi, easy);
    {
        std::lock_guard lock(exchange.mutex);
        exchange.multi = multi;
    }
    CURLcode outcome = CURLE_OK;
    std::optional<Clock::time_point> give_up;
    for (;;) {
        auto wait = std::chrono::milliseconds(1000);
        if (exchange.stop_requested) {
            if (!upload.on_the_wire()) {
                exchange.cancelled = true;
                break;
            }
            const auto now = Clock::now();
            if (!give_up) {
                give_up = now + stop_grace;
                log::info(
                    kEnrollmentApiTarget,
                    "Stop requested after the enrollment request was sent; waiting up to {:.1f}s for the "
                    "reply",
                    static_cast<double>(stop_grace.count()) / 1000.0);
            }
            if (now >= *give_up) {
                exchange.cancelled = true;
                break;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*give_up - now));
        }
        int running = 0;
        if (curl.multi_perform(multi, &running) != CURLM_OK) {
            outcome = CURLE_FAILED_INIT;
            break;
        }
        bool finished = false;
        int queued = 0;
        while (CURLMsg* message = curl.multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                outcome = message->data.result;
                finished = true;
            }
        }
        if (finished) {
            break;
        }
        curl.multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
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
    auto library = curl_library();
    if (!library) {
        return failure(HttpClientError::Kind::Transport,
                       "HTTP client could not be set up: " + library.error().text);
    }
    const CurlLibrary* curl = *library;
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
    Upload upload;
    upload.body_size = request.body.size();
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
    curl->easy_setopt(handle, CURLOPT_DEBUGFUNCTION, watch_upload);
    curl->easy_setopt(handle, CURLOPT_DEBUGDATA, &upload);
    curl->easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    set_trust(*curl, handle);

    const CURLcode outcome = run_transfer(handle, upload, limits.stop_grace, exchange);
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
