// Many threads at once on the async layer, as the daemon runs it: receivers loop on channels on a
// multi-threaded runtime while senders on threads of their own fill them, some receivers wait in `select`
// beside a cancellation token or a notify, and tokens are cancelled from yet other threads. A fault between
// the locks of the channels and the wakers shows here as a hang; each scenario runs in a child process that
// the test gives a bounded time, so a hang fails the test instead of blocking the suite.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/notify.hpp"
#include "async/select.hpp"
#include "async/with_cancellation.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::async {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr int channels_per_round = 8;
constexpr int senders_per_channel = 2;
constexpr int items_per_sender = 400;

// How a receiving task waits for the next item.
enum class Waiting { Receive, SelectWithToken, WithCancellation, SelectWithNotify };

Waiting waiting_for(int channel) {
    static constexpr Waiting kinds[] = {Waiting::Receive, Waiting::SelectWithToken, Waiting::WithCancellation,
                                        Waiting::SelectWithNotify};
    return kinds[channel % 4];
}

// Counts the items it receives until the channel closes or its token is cancelled.
awaitable<int> receive_all(Receiver<int>& rx, CancellationToken token, Notify notify, Waiting waiting) {
    int received = 0;
    for (;;) {
        std::optional<int> item;
        if (waiting == Waiting::Receive) {
            item = co_await rx.receive();
        } else if (waiting == Waiting::SelectWithToken) {
            auto first = co_await select(receive_from(rx), cancelled(token));
            if (first.index() == 1) {
                co_return received;
            }
            item = std::get<0>(first);
        } else if (waiting == Waiting::WithCancellation) {
            auto receiving = rx.receive();
            auto outcome = co_await with_cancellation(token, std::move(receiving));
            if (!outcome) {
                co_return received;
            }
            item = *outcome;
        } else {
            // The notify only makes the task go round again; the item stays queued for the next round.
            auto first = co_await select(notified(notify), receive_from(rx), cancelled(token));
            if (first.index() == 0) {
                continue;
            }
            if (first.index() == 2) {
                co_return received;
            }
            item = std::get<1>(first);
        }
        if (!item) {
            co_return received;
        }
        ++received;
    }
}

// Also sends from tasks on the runtime itself, each send followed by a hop through the executor.
awaitable<int> send_on_runtime(UnboundedSender<int> tx, int count) {
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        if (tx.send(i)) {
            ++sent;
        }
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    co_return sent;
}

// One round: every channel is filled by threads and by a runtime task, drained by one receiving task, and
// (for every other channel) its token is cancelled half way. Every item sent is either received or still
// queued afterwards. Returns an empty text on success, or what went wrong.
std::string run_round(const boost::asio::any_io_executor& executor, int round) {
    struct Lane {
        std::optional<std::pair<UnboundedSender<int>, Receiver<int>>> ends;
        CancellationToken token;
        Notify notify;
        std::future<int> received;
        std::future<int> sent_on_runtime;
        std::atomic<int> sent{0};
    };
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int c = 0; c < channels_per_round; ++c) {
        auto lane = std::make_unique<Lane>();
        lane->ends.emplace(unbounded_channel<int>());
        lane->received = boost::asio::co_spawn(
            executor, receive_all(lane->ends->second, lane->token, lane->notify, waiting_for(c)),
            boost::asio::use_future);
        lane->sent_on_runtime = boost::asio::co_spawn(
            executor, send_on_runtime(lane->ends->first, items_per_sender / 4), boost::asio::use_future);
        lanes.push_back(std::move(lane));
    }

    std::vector<std::jthread> threads;
    for (int c = 0; c < channels_per_round; ++c) {
        Lane& lane = *lanes[c];
        for (int s = 0; s < senders_per_channel; ++s) {
            threads.emplace_back([&lane, tx = lane.ends->first, c, s, round] {
                const bool cancels = (c + round) % 2 == 1 && s == 0;
                for (int i = 0; i < items_per_sender; ++i) {
                    if (tx.send(i)) {
                        lane.sent.fetch_add(1);
                    }
                    if (i % 16 == 0) {
                        lane.notify.notify_one();
                    }
                    if (cancels && i == items_per_sender / 2) {
                        lane.token.cancel();
                    }
                }
            });
        }
        // The receiving side keeps only the receiver: the channel closes once every sender is done.
        lane.ends->first = UnboundedSender<int>(nullptr);
    }

    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::string failure;
    for (int c = 0; c < channels_per_round; ++c) {
        Lane& lane = *lanes[c];
        if (lane.received.wait_until(deadline) != std::future_status::ready ||
            lane.sent_on_runtime.wait_until(deadline) != std::future_status::ready) {
            std::fprintf(stderr, "round %d: the receiving task of channel %d hangs\n", round, c);
            std::fflush(stderr);
            std::_Exit(3);
        }
    }
    threads.clear();
    for (int c = 0; c < channels_per_round; ++c) {
        Lane& lane = *lanes[c];
        int accounted = lane.received.get();
        while (lane.ends->second.try_receive()) {
            ++accounted;
        }
        const int sent = lane.sent.load() + lane.sent_on_runtime.get();
        if (accounted != sent) {
            failure += "channel " + std::to_string(c) + ": sent " + std::to_string(sent) + ", accounted " +
                       std::to_string(accounted) + "\n";
        }
    }
    return failure;
}

// Runs rounds for about `duration` on executors of `make_runtime`, in a child process. Exit status 0 is
// success; a hang is reported by the child itself (status 3) or, failing that, by the parent's limit.
using RuntimeBody = std::function<std::string(std::chrono::milliseconds)>;

std::string in_child(const RuntimeBody& body, std::chrono::milliseconds duration) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string failure = body(duration);
        if (!failure.empty()) {
            std::fprintf(stderr, "%s", failure.c_str());
            std::fflush(stderr);
            std::_Exit(2);
        }
        std::_Exit(0);
    }
    if (child < 0) {
        return "fork failed";
    }
    // Beyond the child's own limit for a round, in case it cannot even report.
    const auto limit = Clock::now() + duration + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > limit) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return "hangs (killed)";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        return "hangs";
    }
    if (WIFEXITED(status)) {
        return "loses or duplicates items";
    }
    return "crashed with signal " + std::to_string(WTERMSIG(status));
}

template <class Run>
std::string rounds_for(std::chrono::milliseconds duration, Run run_one) {
    const auto end = Clock::now() + duration;
    int round = 0;
    do {
        auto failure = run_one(round++);
        if (!failure.empty()) {
            return failure;
        }
    } while (Clock::now() < end);
    return {};
}

constexpr auto scenario_duration = std::chrono::milliseconds(1500);

TEST(AsyncStress, ChannelsOnThreadPool) {
    auto body = [](std::chrono::milliseconds duration) {
        boost::asio::thread_pool pool(4);
        auto failure = rounds_for(duration, [&](int round) { return run_round(pool.get_executor(), round); });
        pool.join();
        return failure;
    };
    EXPECT_EQ(in_child(body, scenario_duration), "");
}

TEST(AsyncStress, ChannelsOnIoContextRunBySeveralThreads) {
    auto body = [](std::chrono::milliseconds duration) {
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        std::vector<std::jthread> runners;
        for (int i = 0; i < 4; ++i) {
            runners.emplace_back([&io] { io.run(); });
        }
        auto failure = rounds_for(duration, [&](int round) { return run_round(io.get_executor(), round); });
        work.reset();
        runners.clear();
        return failure;
    };
    EXPECT_EQ(in_child(body, scenario_duration), "");
}

}  // namespace
}  // namespace vandrel::async
