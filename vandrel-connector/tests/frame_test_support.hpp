#pragma once

// Helpers for the tests of the daemon's frame: running tasks on a pool as the daemon does, and recording
// the log records they write.

#include "async/cancellation.hpp"
#include "async/timer.hpp"
#include "log/sink.hpp"

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::daemon::testing {

struct RecordedLine {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

class RecordingSink : public log::Sink {
  public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Record& record) override {
        RecordedLine line{record.level, std::string(record.target), record.message, {}};
        for (const auto& field : record.fields) {
            line.fields.emplace_back(std::string(field.name), field.value);
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }

    std::vector<RecordedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The messages in order, optionally only those of one target.
    std::vector<std::string> messages(std::string_view target = {}) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (target.empty() || line.target == target) {
                out.push_back(line.message);
            }
        }
        return out;
    }
    std::size_t count(std::string_view message) const {
        auto all = messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }
    bool contains(std::string_view message) const { return count(message) > 0; }
    // The named field of the first record with this message.
    std::optional<std::string> field(std::string_view message, std::string_view name) const {
        for (const auto& line : lines()) {
            if (line.message != message) {
                continue;
            }
            for (const auto& [key, value] : line.fields) {
                if (key == name) {
                    return value;
                }
            }
        }
        return std::nullopt;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<RecordedLine> lines_;
};

// Installs a recording sink for the test's lifetime.
class LogCapture : public ::testing::Test {
  public:
    void SetUp() override { log::install_sink(sink); }
    void TearDown() override { log::clear_sinks(); }
    // Starts a new recording, for each case of a table.
    void restart_log() {
        log::clear_sinks();
        sink = std::make_shared<RecordingSink>();
        log::install_sink(sink);
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// Runs `task` on a pool of several threads, as the daemon does. A task that has not ended after a generous
// limit fails the test instead of blocking the suite.
template <class T>
T run_in_pool(boost::asio::awaitable<T> task) {
    boost::asio::thread_pool pool(4);
    auto result = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
    const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    pool.stop();
    pool.join();
    if (!ended) {
        throw std::runtime_error("task did not end");
    }
    return result.get();
}

// Waits for a condition that running tasks bring about by themselves, looking every millisecond; fails the
// test after a generous limit instead of hanging. Give it a lambda whose captures are trivially destructible
// (pointers, references): g++ 12 destroys a lambda temporary of an awaited call twice.
inline boost::asio::awaitable<void> eventually(std::function<bool()> done, std::string what) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) {
            co_return;
        }
        co_await async::sleep_for(async::CancellationToken(), std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "gave up waiting for " << what;
}

// Lets the other ready handlers run before the caller goes on.
inline boost::asio::awaitable<void> yield_now() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace vandrel::daemon::testing
