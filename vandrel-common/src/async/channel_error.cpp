/*
 * Gives a `ChannelError` its text for streams and messages, and makes it throwable as a
 * `std::runtime_error` when a Boost `result` holding it is asked for its value.
 */
#include "async/channel_error.hpp"

#include <boost/throw_exception.hpp>

#include <stdexcept>
#include <string>

namespace vandrel::async {

std::string_view to_string(ChannelError error) {
    switch (error) {
        case ChannelError::Closed:
            return "channel closed";
        case ChannelError::Full:
            return "channel full";
    }
    // Reached only for a value outside the enum's listed cases.
    return "channel error";
}

std::ostream& operator<<(std::ostream& out, ChannelError error) {
    return out << to_string(error);
}

void throw_exception_from_error(ChannelError error, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(std::string(to_string(error))), loc);
}

}  // namespace vandrel::async
