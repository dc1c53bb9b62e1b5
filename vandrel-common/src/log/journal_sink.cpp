/*
 * Implements the journal's native protocol: each record is encoded as NAME=value lines and sent as
 * one datagram to the journal socket. connect checks the path and probes the socket with an empty
 * datagram before it builds the sink. write encodes and sends, and falls back to passing a sealed
 * memory file when the datagram is too large or the buffer is full. The helpers map levels to
 * journal priorities and field names to the journal's upper-case form.
 */
#include "log/journal_sink.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace vandrel::log {

namespace {

std::optional<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with room left for the terminating NUL, which the zero-initialised address
    // already holds. An empty path is refused as well.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

void put_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    if (value.find('\n') == std::string_view::npos) {
        out.push_back('=');
        out.append(value);
    } else {
        // A value with a line feed goes in the binary form: the name, a line feed, the
        // length as 64-bit little endian, the bytes.
        out.push_back('\n');
        // Example: "a\nb" is written as the name, a line feed, the bytes 03 00 00 00 00 00 00 00,
        // the three value bytes and the closing line feed.
        auto length = static_cast<std::uint64_t>(value.size());
        for (int i = 0; i < 8; ++i) {
            out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
        }
        out.append(value);
    }
    out.push_back('\n');
}

std::string encode(const Record& record, std::string_view syslog_identifier) {
    std::string out;
    put_field(out, "PRIORITY", std::to_string(journal_priority(record.level)));
    put_field(out, "SYSLOG_IDENTIFIER", syslog_identifier);
    put_field(out, "TARGET", record.target);
    // CODE_FILE and CODE_LINE are written together, and only when the record knows its file.
    if (!record.file.empty()) {
        put_field(out, "CODE_FILE", record.file);
        put_field(out, "CODE_LINE", std::to_string(record.line));
    }
    put_field(out, "MESSAGE", record.message);
    for (const auto& field : record.fields) {
        put_field(out, journal_field_name(field.name), field.value);
    }
    return out;
}

}  // namespace

// Info is 5, the syslog notice value, and Debug is 6, the syslog info value. The return after the
// switch covers any value outside the enum.
int journal_priority(Level level) {
    switch (level) {
        case Level::Error:
            return 3;
        case Level::Warn:
            return 4;
        case Level::Info:
            return 5;
        case Level::Debug:
            return 6;
        case Level::Trace:
            return 7;
    }
    return 7;
}

// Example: "peer-id" becomes "F_PEER_ID". Bytes of multi-byte characters also become "_".
std::string journal_field_name(std::string_view name) {
    std::string out = "F_";
    for (char c : name) {
        if (c >= 'a' && c <= 'z') {
            out.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(c);
        } else {
            out.push_back('_');
        }
    }
    // The journal drops fields with names longer than 64 characters.
    if (out.size() > 64) {
        out.resize(64);
    }
    return out;
}

std::shared_ptr<JournalSink> JournalSink::connect(const std::string& socket_path,
                                                  std::string syslog_identifier) {
    auto address = socket_address(socket_path);
    if (!address) {
        return nullptr;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    // A zero-length datagram carries no record but fails when nothing is bound at the path, so a
    // missing journal shows up here, before any record is written.
    if (::sendto(fd, "", 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) <
        0) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<JournalSink>(new JournalSink(fd, socket_path, std::move(syslog_identifier)));
}

JournalSink::JournalSink(int fd, std::string socket_path, std::string syslog_identifier)
    : fd_(fd), socket_path_(std::move(socket_path)), syslog_identifier_(std::move(syslog_identifier)) {}

JournalSink::~JournalSink() {
    ::close(fd_);
}

void JournalSink::write(const Record& record) {
    auto payload = encode(record, syslog_identifier_);
    // The address is rebuilt for each send. It cannot be absent here, since connect accepted the
    // same path.
    auto address = socket_address(socket_path_);
    auto sent = ::sendto(fd_, payload.data(), payload.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
    // Only a too-large datagram or a full buffer gets the memory-file retry, and the retry's
    // result is not checked. Any other failure drops the record.
    if (sent < 0 && (errno == EMSGSIZE || errno == ENOBUFS)) {
        send_in_memfd(payload);
    }
}

// A record too large for one datagram travels as a sealed memory file whose descriptor the
// journal receives instead of the data.
bool JournalSink::send_in_memfd(const std::string& payload) {
    int mem = ::memfd_create("vandrel-journal", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (mem < 0) {
        return false;
    }
    bool ok = true;
    std::size_t done = 0;
    // The loop continues after short writes and retries on EINTR. A write of zero bytes, or any
    // other error, ends it as a failure.
    while (ok && done < payload.size()) {
        auto n = ::write(mem, payload.data() + done, payload.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    // Sealing fixes the file's size and contents before the descriptor leaves the process.
    ok = ok && ::fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
    if (ok) {
        auto address = socket_address(socket_path_);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_name = &*address;
        message.msg_namelen = sizeof(*address);
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        // The message carries no data bytes, only the descriptor as SCM_RIGHTS ancillary data.
        std::memcpy(CMSG_DATA(header), &mem, sizeof(int));
        ok = ::sendmsg(fd_, &message, MSG_NOSIGNAL) >= 0;
    }
    ::close(mem);
    return ok;
}

}  // namespace vandrel::log
