#pragma once

// What the client tests share: a log recorder, running a task on a pool of threads as the daemon does, and
// bounded waits for things that happen on other threads.

#include "log/log.hpp"
#include "log/sink.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vandrel::nymea::test {

using namespace std::chrono_literals;

// Polls `condition` every few milliseconds for at most `limit`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class RecordingSink : public log::Sink {
  public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Record& record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }

    std::vector<log::Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Records of this level whose message contains the text.
    std::vector<log::Record> matching(log::Level level, std::string_view text) const {
        std::vector<log::Record> found;
        std::lock_guard lock(mutex_);
        for (const auto& record : records_) {
            if (record.level == level && record.message.find(text) != std::string::npos) {
                found.push_back(record);
            }
        }
        return found;
    }
    // Counted in place: a test that logs a line of many megabytes polls without copying it.
    std::size_t count(log::Level level, std::string_view text) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(records_.begin(), records_.end(), [&](const auto& record) {
                return record.level == level && record.message.find(text) != std::string::npos;
            }));
    }
    bool has(log::Level level, std::string_view text) const { return count(level, text) > 0; }
    bool wait_for(log::Level level, std::string_view text, std::chrono::milliseconds limit = 5s) const {
        return eventually([&] { return has(level, text); }, limit);
    }
    // The index of the first record containing the text, or -1.
    long index_of(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (records_[i].message.find(text) != std::string::npos) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<log::Record> records_;
};

// Installs a recording sink for the life of the test.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<RecordingSink>()) { log::install_sink(sink_); }
    ~LogCapture() { log::clear_sinks(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    RecordingSink& operator*() const { return *sink_; }
    RecordingSink* operator->() const { return sink_.get(); }

  private:
    std::shared_ptr<RecordingSink> sink_;
};

// Runs the task on a pool of several threads and returns its result; a task that hangs fails the test instead
// of blocking the suite.
template <class T>
T run_in_pool(boost::asio::awaitable<T> task, std::size_t threads = 4) {
    boost::asio::thread_pool pool(threads);
    auto result = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
    const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    pool.stop();
    pool.join();
    if (!ended) {
        throw std::runtime_error("task did not end");
    }
    return result.get();
}

}  // namespace vandrel::nymea::test
