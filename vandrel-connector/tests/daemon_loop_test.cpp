/*
 * Drives run_daemon_loop with scripted initialize, run, jitter and sleep callbacks, then checks
 * the back-off delays, the run count and the daemon's log records. The fixture's initialize
 * callback takes one scripted outcome per attempt. Once the script is used up, it cancels the root
 * token so the loop ends. The fixture's sleep callback only records each delay, so retries follow
 * at once. The last test instead uses the real cancellable sleep and cancels the token from a
 * coroutine spawned alongside the loop.
 */
#include "daemon.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "run_in_pool.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vandrel::daemon {
namespace daemon_loop_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run_in_pool;
using InitResult = boost::system::result<Configuration, InitializationError>;

// Every failure is the same configuration error, so the expected log lines can repeat one fixed
// failure text.
InitResult failed_attempt() {
    return InitializationError::configuration(
        ConfigurationError{ConfigurationError::Kind::ConfigBuilder, "broken"});
}

// Attempts and runs as a test scripts them; sleeps are recorded and return at once.
class DaemonLoopTest : public vandrel::testing::LogCaptureTest {
  public:
    // true: the attempt succeeds (and its run ends by itself); false: it fails. The token is cancelled
    // when the script runs out.
    void script(std::deque<bool> attempts) { attempts_ = std::move(attempts); }

    void run() {
        DaemonLoopOptions options;
        options.initialize = [this](CliArgs) -> awaitable<InitResult> {
            std::lock_guard lock(mutex_);
            if (attempts_.empty()) {
                // Cancelling here still yields a failed attempt, so the loop logs it and records
                // one more sleep before it notices the cancellation. This is why five scripted
                // outcomes give six sleeps.
                root.cancel();
                co_return failed_attempt();
            }
            const bool ok = attempts_.front();
            attempts_.pop_front();
            co_return ok ? InitResult(Configuration{}) : failed_attempt();
        };
        options.run_event_loop = [this](Configuration, async::CancellationToken) -> awaitable<void> {
            // Counts completed runs; returning at once makes the loop treat the run as having
            // exited by itself.
            ++runs;
            co_return;
        };
        options.jitter = [this] { return jitter_ms; };
        options.sleep = [this](std::chrono::nanoseconds delay, async::CancellationToken) -> awaitable<void> {
            std::lock_guard lock(mutex_);
            // Stored in whole milliseconds so the delays compare exactly with the literals in the
            // expectations.
            sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
            co_return;
        };
        run_in_pool(run_daemon_loop({}, root, std::move(options)));
    }

    std::vector<std::string> loop_records() { return sink->messages("vandrel_connector::daemon"); }

    async::CancellationToken root;
    std::uint32_t jitter_ms = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    int runs = 0;

  private:
    std::mutex mutex_;
    std::deque<bool> attempts_;
};

TEST_F(DaemonLoopTest, BackOffDoublesWithJitterAndResetsAfterSuccess) {
    // Each delay is the previous one doubled plus the jitter: 1000·2+100 = 2100, 2100·2+100 =
    // 4300, 4300·2+100 = 8700 ms.
    jitter_ms = 100;
    script({false, false, false, true, false});
    run();
    // 1 s doubled plus jitter, and so on; a success sets the delay back to 1 s, the attempt number goes on.
    EXPECT_EQ(sleeps,
              (std::vector<std::chrono::milliseconds>{2100ms, 4300ms, 8700ms, 2100ms, 4300ms, 8700ms}));
    // Only attempt 4 succeeded, so the event loop ran once.
    EXPECT_EQ(runs, 1);
    const std::string failure = "Failed to load configuration: Configuration builder error: broken";
    EXPECT_EQ(loop_records(), (std::vector<std::string>{
                                  "Starting initialization attempt 1",
                                  "Initialization failed (attempt 1): " + failure + ". Retrying in 2.1s...",
                                  "Starting initialization attempt 2",
                                  "Initialization failed (attempt 2): " + failure + ". Retrying in 4.3s...",
                                  "Starting initialization attempt 3",
                                  "Initialization failed (attempt 3): " + failure + ". Retrying in 8.7s...",
                                  "Starting initialization attempt 4",
                                  "Initialization successful",
                                  "Starting main event loop",
                                  "Main event loop exited unexpectedly. Retrying in 2.1s...",
                                  "Starting initialization attempt 5",
                                  "Initialization failed (attempt 5): " + failure + ". Retrying in 4.3s...",
                                  "Starting initialization attempt 6",
                                  "Initialization failed (attempt 6): " + failure + ". Retrying in 8.7s...",
                                  "Cancellation requested, exiting daemon loop",
                                  "Daemon loop completed",
                              }));
}

TEST_F(DaemonLoopTest, DelayIsCappedAtFifteenMinutes) {
    jitter_ms = 500;
    // Twelve failures plus the failure returned when the script runs out make 13 attempts, and so
    // 13 recorded sleeps.
    script(std::deque<bool>(12, false));
    run();
    ASSERT_EQ(sleeps.size(), 13U);
    EXPECT_EQ(sleeps[8], 767500ms);  // 2.5, 5.5, 11.5, ... 767.5 s
    // 767.5 s doubled plus 0.5 s would be 1535.5 s, which is above the 900 s cap, so from here
    // every delay is 900000 ms.
    EXPECT_EQ(sleeps[9], 900000ms);
    EXPECT_EQ(sleeps.back(), 900000ms);
    EXPECT_TRUE(
        sink->contains("Initialization failed (attempt 13): Failed to load configuration: Configuration "
                       "builder error: broken. Retrying in 900.0s..."));
}

// A run that cancels the token (unusable MQTT settings, or a stop request) ends the daemon without a retry.
TEST_F(DaemonLoopTest, CancelledRunEndsTheLoopWithoutSleeping) {
    DaemonLoopOptions options;
    options.initialize = [](CliArgs) -> awaitable<InitResult> { co_return Configuration{}; };
    options.run_event_loop = [](Configuration, async::CancellationToken token) -> awaitable<void> {
        token.cancel();
        co_return;
    };
    options.sleep = [](std::chrono::nanoseconds, async::CancellationToken) -> awaitable<void> {
        // Any sleep would mean the loop retried after the run had cancelled the token.
        ADD_FAILURE() << "slept after a cancelled run";
        co_return;
    };
    run_in_pool(run_daemon_loop({}, root, std::move(options)));
    EXPECT_EQ(loop_records(), (std::vector<std::string>{
                                  "Starting initialization attempt 1", "Initialization successful",
                                  "Starting main event loop", "Cancellation requested, exiting daemon loop",
                                  "Daemon loop completed"}));
}

// The daemon's own sleep ends on cancellation: a stop request during a long back-off is honoured at once.
TEST_F(DaemonLoopTest, StopRequestCutsTheBackOffSleepShort) {
    DaemonLoopOptions options;
    options.initialize = [](CliArgs) -> awaitable<InitResult> { co_return failed_attempt(); };
    options.jitter = [] { return 0U; };
    // The real sleep, stretched so that waiting it out would far exceed the test's limit.
    options.sleep = [](std::chrono::nanoseconds delay, async::CancellationToken token) {
        // With no jitter the first delay is 2 s, stretched here to 20000 s, so the test only
        // finishes if cancellation cuts the sleep short.
        return cancellable_sleep(delay * 10000, std::move(token));
    };
    auto canceller = [](DaemonLoopTest* t) -> awaitable<void> {
        // The first two records are the start of attempt 1 and its failure line. So the loop is
        // in, or about to enter, its first back-off sleep when the token is cancelled.
        co_await testing::eventually([t] { return t->loop_records().size() >= 2; }, "first failure");
        t->root.cancel();
    };
    run_in_pool([](DaemonLoopTest* t, DaemonLoopOptions options, auto canceller) -> awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        // Detached on the same executor so the canceller runs alongside the daemon loop that this
        // coroutine awaits.
        boost::asio::co_spawn(executor, canceller(t), boost::asio::detached);
        co_await run_daemon_loop({}, t->root, std::move(options));
    }(this, std::move(options), canceller));
    EXPECT_EQ(loop_records().back(), "Daemon loop completed");
    // No second attempt means the loop left the sleep on cancellation instead of retrying.
    EXPECT_EQ(sink->count("Starting initialization attempt 2"), 0U);
}

}  // namespace
}  // namespace daemon_loop_test
}  // namespace vandrel::daemon
