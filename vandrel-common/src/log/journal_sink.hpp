#pragma once

#include "log/sink.hpp"

#include <memory>
#include <string>

namespace vandrel::log {

// Sends every record, unfiltered, to the systemd journal in its native protocol: one
// datagram per record on the journal's local datagram socket. The sink exists only when the
// socket took an empty datagram at start; the journal client library would report success
// even with nobody listening, so the probe is made on our own socket.
class JournalSink : public Sink {
  public:
    static constexpr const char* kDefaultSocket = "/run/systemd/journal/socket";

    // Absent when the socket cannot be created or the probe cannot be sent.
    static std::shared_ptr<JournalSink> connect(const std::string& socket_path,
                                                std::string syslog_identifier);

    JournalSink(const JournalSink&) = delete;
    JournalSink& operator=(const JournalSink&) = delete;
    ~JournalSink() override;

    bool enabled(Level, std::string_view) const override { return true; }
    // Send failures lose that record and nothing else.
    void write(const Record& record) override;

  private:
    JournalSink(int fd, std::string socket_path, std::string syslog_identifier);
    bool send_in_memfd(const std::string& payload);

    int fd_;
    std::string socket_path_;
    std::string syslog_identifier_;
};

// The journal's priority of a level (3 = error ... 7 = debug).
int journal_priority(Level level);

// The journal field name of a record's named field: "F_" and the name in upper case, with
// every character the journal does not allow in a name replaced by "_".
std::string journal_field_name(std::string_view name);

}  // namespace vandrel::log
