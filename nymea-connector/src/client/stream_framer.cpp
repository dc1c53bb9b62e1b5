#include "client/stream_framer.hpp"

#include "json/codec.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace vandrel::nymea {

namespace {

constexpr std::string_view kCommonTarget = "vandrel_common";
// What nymead answers to a request it could not parse.
constexpr std::string_view kNymeaParseFailure = R"("id":-1,"status":"error")";
// A faulty value is logged up to this many bytes.
constexpr std::size_t kLoggedBytes = 64 * 1024;

bool is_whitespace(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Bytes that end a top-level scalar (which is never a valid message, but must not swallow the value after
// it).
bool ends_scalar(char c) {
    return is_whitespace(c) || c == '{' || c == '[' || c == '"';
}

enum ByteClass : unsigned char { kPlain, kQuote, kOpen, kClose };

constexpr std::array<unsigned char, 256> kByteClass = [] {
    std::array<unsigned char, 256> table{};
    table['"'] = kQuote;
    table['{'] = kOpen;
    table['['] = kOpen;
    table['}'] = kClose;
    table[']'] = kClose;
    return table;
}();

// The index of the quote that ends the string body starting at `i`, or `size` when the body runs past the
// data; `escaped` carries an escape left open at the end of the data into the next call.
std::size_t string_end(const char* data, std::size_t i, std::size_t size, bool& escaped) {
    if (escaped) {
        if (i >= size) {
            return size;
        }
        ++i;
        escaped = false;
    }
    const std::size_t start = i;
    const auto backslashes_before = [&](std::size_t at) {
        std::size_t run = 0;
        while (at - run > start && data[at - 1 - run] == '\\') {
            ++run;
        }
        return run;
    };
    while (i < size) {
        const auto* quote = static_cast<const char*>(std::memchr(data + i, '"', size - i));
        if (quote == nullptr) {
            break;
        }
        const auto at = static_cast<std::size_t>(quote - data);
        if (backslashes_before(at) % 2 == 0) {
            return at;
        }
        i = at + 1;
    }
    escaped = backslashes_before(size) % 2 == 1;
    return size;
}

std::string byte_list(std::string_view bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    out += ']';
    return out;
}

}  // namespace

void read_message(std::string_view value, Batch& out) {
    json::TextReader reader(value);
    reader.limit_tree_bytes(tree_budget(value.size()));
    auto parsed = json::from_text<common::NymeaResponse>(reader);
    if (parsed) {
        out.emplace_back(std::move(*parsed));
        return;
    }
    const auto& error = parsed.error();
    // nymead's complaint is told by the whole value, not only by the part that is logged.
    const bool nymea_complaint = value.find(kNymeaParseFailure) != std::string_view::npos;
    if (log::enabled(log::Level::Error, kCommonTarget)) {
        const auto logged = value.substr(0, kLoggedBytes);
        const auto shown = text::utf8_lossy(logged);
        if (nymea_complaint) {
            log::error(
                kCommonTarget,
                "Nymea was unable to parse the JSON data. Returning an error response with id -1: {} - {}",
                shown, error.to_string());
            return;
        }
        log::error(kCommonTarget, "Error parsing the json slice: {} - Buffer: {} - {}", error.to_string(),
                   byte_list(logged), shown);
    } else if (nymea_complaint) {
        return;
    }
    out.emplace_back(common::NymeaIdError::json_parse(error));
}

std::size_t StreamFramer::scan_container(const char* data, std::size_t i, std::size_t size) {
    while (i < size) {
        if (in_string_) {
            i = string_end(data, i, size, escaped_);
            if (i == size) {
                return size;
            }
            in_string_ = false;
            ++i;
            continue;
        }
        while (i < size && kByteClass[static_cast<unsigned char>(data[i])] == kPlain) {
            ++i;
        }
        if (i == size) {
            return size;
        }
        switch (kByteClass[static_cast<unsigned char>(data[i++])]) {
            case kQuote:
                in_string_ = true;
                break;
            case kOpen:
                ++depth_;
                break;
            default:
                if (--depth_ == 0) {
                    scan_ = Scan::Between;
                    return i;
                }
                break;
        }
    }
    return size;
}

bool StreamFramer::take_large_value_read() {
    return std::exchange(large_value_read_, false);
}

bool StreamFramer::feed(std::string_view chunk, Batch& out) {
    constexpr std::size_t kContinued = std::string_view::npos;
    const char* data = chunk.data();
    const std::size_t size = chunk.size();
    // Where the value in progress starts in this chunk; a value that began in an earlier chunk is in
    // `pending_`.
    std::size_t start = scan_ == Scan::Between ? 0 : kContinued;
    // A value that lies wholly in the chunk is read from the chunk itself, without a copy.
    const auto finish = [&](std::size_t end) {
        if (start == kContinued) {
            hold(std::string_view(data, end));
            large_value_read_ = large_value_read_ || pending_.size() > kKeptCapacity;
            read_message(std::string_view(pending_.data(), pending_.size()), out);
            release_pending();
        } else {
            large_value_read_ = large_value_read_ || end - start > kKeptCapacity;
            read_message(chunk.substr(start, end - start), out);
        }
        scan_ = Scan::Between;
    };
    std::size_t i = 0;
    while (i < size) {
        switch (scan_) {
            case Scan::Between: {
                const char c = data[i];
                if (is_whitespace(c)) {
                    ++i;
                    break;
                }
                start = i++;
                if (c == '{' || c == '[') {
                    scan_ = Scan::Container;
                    depth_ = 1;
                    in_string_ = false;
                    escaped_ = false;
                } else if (c == '"') {
                    scan_ = Scan::TopString;
                    escaped_ = false;
                } else {
                    scan_ = Scan::Scalar;
                }
                break;
            }
            case Scan::Container:
                i = scan_container(data, i, size);
                if (scan_ == Scan::Between) {
                    finish(i);
                }
                break;
            case Scan::TopString:
                i = string_end(data, i, size, escaped_);
                if (i < size) {
                    finish(++i);
                }
                break;
            case Scan::Scalar:
                while (i < size && !ends_scalar(data[i])) {
                    ++i;
                }
                if (i < size) {
                    finish(i);
                }
                break;
        }
    }
    if (scan_ != Scan::Between) {
        // A value that began in this chunk follows one that was finished, so nothing is held before it.
        const auto rest = start == kContinued ? chunk : chunk.substr(start);
        if (pending_.size() + rest.size() > max_message_bytes_) {
            return false;
        }
        hold(rest);
    }
    return true;
}

void StreamFramer::hold(std::string_view bytes) {
    const std::size_t needed = pending_.size() + bytes.size();
    if (needed > pending_.capacity()) {
        // Doubling, but not past the bound: the buffer of a value just under the bound is then the bound, not
        // twice it. Only the bytes that finish a value may take it past the bound, by less than a read.
        pending_.reserve(std::max(needed, std::min(2 * pending_.capacity(), max_message_bytes_)));
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void StreamFramer::release_pending() {
    // A large value's buffer is not kept for the small ones that follow.
    if (pending_.capacity() > kKeptCapacity) {
        std::vector<char>().swap(pending_);
    } else {
        pending_.clear();
    }
}

}  // namespace vandrel::nymea
