#pragma once

// Turns the byte stream from nymead into messages. nymead separates its JSON values by nothing in particular,
// so the framer finds the end of each top-level value itself (tracking strings, escapes and nesting across
// reads) and reads each complete value once with the JSON layer: the work is linear in the input however it
// is split.

#include "model/nymea_response.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vandrel::nymea {

// One parsed message, or the reading error of a value that could not be read.
using ParseResult = std::variant<common::NymeaResponse, common::NymeaIdError>;
using Batch = std::vector<ParseResult>;

class StreamFramer {
  public:
    // A value still incomplete after this many bytes ends the connection.
    explicit StreamFramer(std::size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

    // Appends a chunk and moves every value it completes into `out`, in stream order: a message, or the
    // reading error of a value that is not a valid message (the values after it are still read). False when
    // the value in progress exceeds the bound; the framer is then of no further use.
    bool feed(std::string_view chunk, Batch& out);

    // Bytes held for the value in progress.
    std::size_t pending_bytes() const { return pending_.size(); }

    // True once after a value of more than a MiB has been read: the memory its reading took is worth giving
    // back when its message has been dealt with.
    bool take_large_value_read();

  private:
    enum class Scan { Between, Container, TopString, Scalar };

    // Scans a container from `i`; the index after its closing bracket (the scan then stands between values),
    // or `size` when it continues past the data.
    std::size_t scan_container(const char* data, std::size_t i, std::size_t size);
    // Appends to the value in progress.
    void hold(std::string_view bytes);
    void release_pending();

    static constexpr std::size_t kKeptCapacity = 1024 * 1024;

    std::size_t max_message_bytes_;
    // The bytes of the value in progress that arrived before the current chunk. Not a string, whose
    // reserve always at least doubles.
    std::vector<char> pending_;
    Scan scan_ = Scan::Between;
    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool large_value_read_ = false;
};

// The heap that the value tree of one message's params may take, per byte of the message. The tree of a
// real reply or notification takes 3 to 6.5 times its text (the test peer's sample installation: its thing
// classes 6.3, its things 5.7, a state change 3.1), so 12 leaves a real message of another installation
// room for denser records; dense text of no use to anyone (`[[],[],...]`, `{"a":{},"b":{},...}`,
// `[0,0,...]`) would take up to 37 times. A message whose tree would outgrow the bound is refused like any
// unreadable message, and its reading stops before the bound is reached. Every message may take
// kTreeBytesAtLeast besides, so that a small one may nest as deep as the JSON reader admits (127 levels of
// `[` take about 10 KiB).
inline constexpr std::size_t kTreeBytesPerByte = 12;
inline constexpr std::size_t kTreeBytesAtLeast = 16 * 1024;
// No tree takes more than this, whatever the message's size: a real message's tree (at most 3.2 MB of thing
// classes, about 21 MiB) is far below it. Beside the tree, the framer's copy of the message or the text
// written for the cloud (a number may be written three times as long as it came, and the text grows by
// doubling) takes up to about 6.4 times the message: with the line bound (ClientOptions, 8 MiB) reading one
// message takes at most about 115 MiB, within half of the unit's MemoryMax.
inline constexpr std::size_t kTreeBytesAtMost = 64 * 1024 * 1024;

// The tree budget of a message of `bytes` bytes.
constexpr std::size_t tree_budget(std::size_t bytes) {
    const std::size_t by_size = kTreeBytesPerByte * bytes + kTreeBytesAtLeast;
    return by_size < kTreeBytesAtMost ? by_size : kTreeBytesAtMost;
}

// Reads one value as a message; a value that does not read is logged and becomes an error item, except
// nymead's own complaint about a request it could not parse, which is only logged. Its params tree may take
// at most `tree_budget` of the value's size.
void read_message(std::string_view value, Batch& out);

}  // namespace vandrel::nymea
