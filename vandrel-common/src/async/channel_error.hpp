#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

namespace vandrel::async {

enum class ChannelError {
    // The other side is gone: no receiver to take a sent item, or no sender left to deliver one.
    Closed,
    // A send that may not wait found no room.
    Full,
};

// "channel closed", "channel full".
std::string_view to_string(ChannelError error);
std::ostream& operator<<(std::ostream& out, ChannelError error);
[[noreturn]] void throw_exception_from_error(ChannelError error, const boost::source_location& loc);

// A send that failed hands its item back so that the caller can log or retry it.
template <class T>
struct SendError {
    ChannelError error;
    T item;

    std::string_view to_string() const { return async::to_string(error); }
};

// Success, or the failure with the item handed back. (Boost 1.81's `result` copies its error out, which a
// move-only item cannot survive, hence this small type of our own.)
template <class T>
class [[nodiscard]] SendResult {
  public:
    SendResult() = default;
    explicit SendResult(SendError<T> error) : error_(std::move(error)) {}

    bool has_value() const { return !error_; }
    bool has_error() const { return error_.has_value(); }
    explicit operator bool() const { return has_value(); }

    SendError<T>& error() & { return *error_; }
    const SendError<T>& error() const& { return *error_; }
    SendError<T>&& error() && { return std::move(*error_); }

  private:
    std::optional<SendError<T>> error_;
};

template <class T>
SendResult<T> send_failed(ChannelError error, T&& item) {
    return SendResult<T>(SendError<T>{error, std::move(item)});
}

}  // namespace vandrel::async
