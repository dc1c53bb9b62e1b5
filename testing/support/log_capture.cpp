/*
 * Keeps every log record in a vector guarded by one mutex, so writes from any thread never overlap
 * the test's queries. Each query takes the lock and copies or counts only what it needs.
 * LogCapture and LogCaptureTest install such a sink and call clear_sinks at the end of an object's
 * or a test's lifetime.
 */
#include "log_capture.hpp"

#include "eventually.hpp"

#include <algorithm>

namespace vandrel::testing {

void RecordingSink::write(const log::Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<log::Record> RecordingSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<RecordedLine> RecordingSink::lines() const {
    std::vector<RecordedLine> out;
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
        // Target and field names are copied into owned strings, so whole lines can be compared
        // with ==.
        RecordedLine line{record.level, std::string(record.target), record.message, {}};
        for (const auto& field : record.fields) {
            line.fields.emplace_back(std::string(field.name), field.value);
        }
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<std::string> RecordingSink::messages(std::string_view target) const {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
        // An empty target, which is the default, keeps every message.
        if (target.empty() || record.target == target) {
            out.push_back(record.message);
        }
    }
    return out;
}

std::size_t RecordingSink::count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        records_.begin(), records_.end(), [&](const auto& record) { return record.message == message; }));
}

std::optional<std::string> RecordingSink::field(std::string_view message, std::string_view name) const {
    std::lock_guard lock(mutex_);
    // Moves on to later records with the same message when an earlier one lacks the field, and
    // returns nullopt when none has it.
    for (const auto& record : records_) {
        if (record.message != message) {
            continue;
        }
        for (const auto& field : record.fields) {
            if (field.name == name) {
                return field.value;
            }
        }
    }
    return std::nullopt;
}

std::vector<log::Record> RecordingSink::matching(log::Level level, std::string_view text) const {
    std::vector<log::Record> found;
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
        if (record.level == level && record.message.find(text) != std::string::npos) {
            found.push_back(record);
        }
    }
    return found;
}

std::size_t RecordingSink::count(log::Level level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const auto& record) {
        return record.level == level && record.message.find(text) != std::string::npos;
    }));
}

bool RecordingSink::wait_for(log::Level level, std::string_view text, std::chrono::milliseconds limit) const {
    // Polls has() through the overload of eventually that takes a limit, and returns that call's
    // result.
    return eventually([&] { return has(level, text); }, limit);
}

// Matches by substring at any level. The index lets a test check which of two messages came first.
long RecordingSink::index_of(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (records_[i].message.find(text) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

LogCapture::LogCapture() : sink_(std::make_shared<RecordingSink>()) {
    log::install_sink(sink_);
}

LogCapture::~LogCapture() {
    log::clear_sinks();
}

void LogCaptureTest::SetUp() {
    // Installed in SetUp rather than at construction, to pair with clear_sinks in TearDown.
    log::install_sink(sink);
}

void LogCaptureTest::TearDown() {
    log::clear_sinks();
}

// Replaces the sink rather than emptying it. Queries on sink afterwards see only later records,
// while a copy of the old pointer still holds the earlier ones.
void LogCaptureTest::restart_log() {
    log::clear_sinks();
    sink = std::make_shared<RecordingSink>();
    log::install_sink(sink);
}

}  // namespace vandrel::testing
