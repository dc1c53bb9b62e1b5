#pragma once

// The log records a test's code writes, recorded in order for the test to look at.

#include "log/log.hpp"
#include "log/sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrel::testing {

// A record with its target and field names copied, for comparing whole lines.
struct RecordedLine {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

class RecordingSink : public log::Sink {
  public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Record& record) override;

    std::vector<log::Record> records() const;
    std::vector<RecordedLine> lines() const;
    // The messages in order, optionally only those of one target.
    std::vector<std::string> messages(std::string_view target = {}) const;

    // Records whose message is exactly this text.
    std::size_t count(std::string_view message) const;
    bool contains(std::string_view message) const { return count(message) > 0; }
    // The named field of the first record with exactly this message.
    std::optional<std::string> field(std::string_view message, std::string_view name) const;

    // Records of this level whose message contains the text.
    std::vector<log::Record> matching(log::Level level, std::string_view text) const;
    // Counted in place: a test that logs a line of many megabytes polls without copying it.
    std::size_t count(log::Level level, std::string_view text) const;
    bool has(log::Level level, std::string_view text) const { return count(level, text) > 0; }
    bool wait_for(log::Level level, std::string_view text,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // The index of the first record whose message contains the text, or -1.
    long index_of(std::string_view text) const;

  private:
    mutable std::mutex mutex_;
    std::vector<log::Record> records_;
};

// Installs a recording sink for its own lifetime.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    RecordingSink& operator*() const { return *sink_; }
    RecordingSink* operator->() const { return sink_.get(); }

  private:
    std::shared_ptr<RecordingSink> sink_;
};

// A fixture that records the log for the test's lifetime.
class LogCaptureTest : public ::testing::Test {
  public:
    void SetUp() override;
    void TearDown() override;
    // Starts a new recording, for each case of a table.
    void restart_log();

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

}  // namespace vandrel::testing
