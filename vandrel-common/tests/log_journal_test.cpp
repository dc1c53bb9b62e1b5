/*
 * Tests JournalSink against a datagram socket bound in a temporary directory. connect sends an
 * empty probe datagram and returns null when nothing listens there. After that, each record
 * arrives as one datagram of native journal fields, or as a memory file passed by descriptor when
 * it is too large for a datagram. parse_fields decodes both field forms, so tests can check
 * priority, identity, code location, message and the F_-prefixed record fields. The last test
 * builds a pipeline: the journal sink takes every record while the console obeys the filter, and a
 * missing socket leaves the journal sink null.
 */
#include "log/journal_sink.hpp"
#include "log/pipeline.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace vandrel::log {
namespace log_journal_test {
namespace {

// Splits one native-protocol datagram into its fields (plain "NAME=value" lines and the
// binary "NAME\n<64-bit length><bytes>\n" form).
std::multimap<std::string, std::string> parse_fields(const std::string& payload) {
    std::multimap<std::string, std::string> fields;
    std::size_t p = 0;
    while (p < payload.size()) {
        auto end = payload.find('\n', p);
        auto eq = payload.find('=', p);
        // An '=' before the line's newline marks a plain field; a name line without one starts the
        // binary form.
        if (eq != std::string::npos && eq < end) {
            fields.emplace(payload.substr(p, eq - p), payload.substr(eq + 1, end - eq - 1));
            p = end + 1;
            continue;
        }
        // Example: "MESSAGE\n", 8 little-endian bytes holding 5, then "a\nb=c\n". The value starts
        // at end+9 and its closing newline is at end+9+5, so the next field starts at
        // end+10+length.
        auto name = payload.substr(p, end - p);
        std::uint64_t length = 0;
        for (int i = 0; i < 8; ++i) {
            length |= static_cast<std::uint64_t>(static_cast<unsigned char>(payload[end + 1 + i])) << (8 * i);
        }
        fields.emplace(name, payload.substr(end + 9, length));
        EXPECT_EQ(payload[end + 9 + length], '\n');
        p = end + 10 + length;
    }
    return fields;
}

std::string field(const std::multimap<std::string, std::string>& fields, const std::string& name) {
    auto it = fields.find(name);
    // "<missing>" makes an absent field fail with a readable value. For repeated names, find
    // returns the first of the equal keys.
    return it == fields.end() ? "<missing>" : it->second;
}

// A bound datagram socket standing in for the journal.
class JournalPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_ + "/socket";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // A receive timeout makes a datagram that never arrives fail the test instead of blocking
        // forever.
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    void TearDown() override { ::close(fd_); }

    // The next datagram, or the content of the memory file it carries.
    std::string receive() {
        // A 1 MiB buffer for ordinary datagrams, plus control space for exactly one passed
        // descriptor.
        std::string buffer(1 << 20, '\0');
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        iovec io{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        auto n = ::recvmsg(fd_, &message, 0);
        EXPECT_GE(n, 0) << std::strerror(errno);
        if (n < 0) {
            return {};
        }
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        // When the sender passes a descriptor, the payload is that file's whole content. It is
        // read from offset 0 using the size reported by fstat, and the received descriptor is
        // closed afterwards.
        if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
            int mem = -1;
            std::memcpy(&mem, CMSG_DATA(header), sizeof(int));
            struct stat st {};
            ::fstat(mem, &st);
            std::string content(static_cast<std::size_t>(st.st_size), '\0');
            EXPECT_EQ(::pread(mem, content.data(), content.size(), 0), st.st_size);
            ::close(mem);
            return content;
        }
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    vandrel::testing::TempDir temp_;
    // temp_ is declared first, so it is built before dir_ reads its path.
    std::string dir_ = temp_.path().string();
    std::string path_;
    int fd_ = -1;
};

TEST_F(JournalPeer, ProbeSendsOneEmptyDatagram) {
    auto sink = JournalSink::connect(path_, "vandrel-connector");
    ASSERT_NE(sink, nullptr);
    // The probe is an empty datagram, so receive returns "".
    EXPECT_EQ(receive(), "");
}

TEST_F(JournalPeer, ProbeFailsWithoutListener) {
    // The cases are a path with no socket, an empty path, and a path longer than sockaddr_un's
    // path field can hold.
    EXPECT_EQ(JournalSink::connect(dir_ + "/nobody", "x"), nullptr);
    EXPECT_EQ(JournalSink::connect("", "x"), nullptr);
    EXPECT_EQ(JournalSink::connect(dir_ + "/" + std::string(200, 'a'), "x"), nullptr);
}

TEST_F(JournalPeer, RecordCarriesPriorityIdentityTargetSourceMessageAndPrefixedFields) {
    auto sink = JournalSink::connect(path_, "vandrel-connector");
    ASSERT_NE(sink, nullptr);
    // The probe datagram is consumed first, so the next receive returns the record.
    receive();
    sink->write(Record{Level::Warn,
                       "mqtt_connector::connector::inbound",
                       "Dropping duplicate command",
                       {{"mqtt.topic", "skarnold/gw/command/1"}, {"nymea.request_id", "7"}},
                       "inbound.cpp",
                       42});
    auto fields = parse_fields(receive());
    // Warn becomes priority 4. Field names get the F_ prefix and are upper-cased, with '.' turned
    // into '_'.
    EXPECT_EQ(field(fields, "PRIORITY"), "4");
    EXPECT_EQ(field(fields, "SYSLOG_IDENTIFIER"), "vandrel-connector");
    EXPECT_EQ(field(fields, "TARGET"), "mqtt_connector::connector::inbound");
    EXPECT_EQ(field(fields, "CODE_FILE"), "inbound.cpp");
    EXPECT_EQ(field(fields, "CODE_LINE"), "42");
    EXPECT_EQ(field(fields, "MESSAGE"), "Dropping duplicate command");
    EXPECT_EQ(field(fields, "F_MQTT_TOPIC"), "skarnold/gw/command/1");
    EXPECT_EQ(field(fields, "F_NYMEA_REQUEST_ID"), "7");
}

TEST_F(JournalPeer, PriorityFollowsLevel) {
    auto sink = JournalSink::connect(path_, "");
    ASSERT_NE(sink, nullptr);
    receive();
    // The levels from error down to trace map to syslog priorities 3 through 7.
    const std::pair<Level, std::string> table[] = {{Level::Error, "3"},
                                                   {Level::Warn, "4"},
                                                   {Level::Info, "5"},
                                                   {Level::Debug, "6"},
                                                   {Level::Trace, "7"}};
    for (const auto& [level, priority] : table) {
        sink->write(Record{level, "t", "m", {}});
        EXPECT_EQ(field(parse_fields(receive()), "PRIORITY"), priority);
    }
}

TEST_F(JournalPeer, MultiLineAndOversizedMessagesArriveWhole) {
    auto sink = JournalSink::connect(path_, "x");
    ASSERT_NE(sink, nullptr);
    receive();
    // Both values contain newlines, so they must use the binary length form. Inside that form, the
    // '=' and newline of "a=b\nc" survive intact.
    sink->write(Record{Level::Error, "t", "first line\nsecond line", {{"payload", "a=b\nc"}}});
    auto fields = parse_fields(receive());
    EXPECT_EQ(field(fields, "MESSAGE"), "first line\nsecond line");
    EXPECT_EQ(field(fields, "F_PAYLOAD"), "a=b\nc");

    // Larger than any datagram the socket takes: it must travel in a memory file.
    std::string big(400 * 1024, 'x');
    sink->write(Record{Level::Info, "t", big, {}});
    EXPECT_EQ(field(parse_fields(receive()), "MESSAGE"), big);
}

TEST(JournalFieldName, SanitisesForTheJournal) {
    EXPECT_EQ(journal_field_name("cloud_enabled"), "F_CLOUD_ENABLED");
    EXPECT_EQ(journal_field_name("mqtt.topic"), "F_MQTT_TOPIC");
    // Every byte other than a letter, digit or underscore becomes '_'. ö and ß are two UTF-8 bytes
    // each, which gives four underscores. Names are cut to 64 characters including the prefix.
    EXPECT_EQ(journal_field_name("größe"), "F_GR____E");
    EXPECT_EQ(journal_field_name(std::string(100, 'a')).size(), 64u);
}

TEST_F(JournalPeer, PipelineGivesTheJournalEveryRecordWhileTheConsoleFilters) {
    std::FILE* console = std::tmpfile();
    ASSERT_NE(console, nullptr);
    LoggingOptions options;
    // An empty filter shows nothing on the console.
    options.filter = "";
    options.journal_socket = path_;
    options.syslog_identifier = "vandrel-connector";
    options.console = console;
    auto pipeline = make_pipeline(options);
    ASSERT_NE(pipeline.journal, nullptr);
    receive();
    // The console refuses even errors, while the journal sink accepts trace for any target.
    EXPECT_FALSE(pipeline.console->enabled(Level::Error, "vandrel_connector"));
    EXPECT_TRUE(pipeline.journal->enabled(Level::Trace, "anything"));

    options.journal_socket = dir_ + "/missing";
    // With no listener, the pipeline is still built but has no journal sink.
    EXPECT_EQ(make_pipeline(options).journal, nullptr);
    std::fclose(console);
}

}  // namespace
}  // namespace log_journal_test
}  // namespace vandrel::log
