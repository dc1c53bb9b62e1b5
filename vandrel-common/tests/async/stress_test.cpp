// Many threads at once on the async layer, as the daemon runs it: receivers loop on channels on a
// multi-threaded runtime while senders on threads of their own fill them, some receivers wait in `select`
// beside a cancellation token, a notify or a timer, waiting sends of a bounded channel are cancelled, and
// tokens are cancelled from yet other threads. A fault between the locks of the channels and the wakers
// shows here as a hang, a lost wake-up or an item counted wrong; each scenario runs in a child process that
// the test gives a bounded time, so a hang fails the test instead of blocking the suite.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/notify.hpp"
#include "async/select.hpp"
#include "async/timer.hpp"
#include "async/with_cancellation.hpp"
#include "child_process.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::async {
namespace stress_test {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr int channels_per_round = 12;
constexpr int senders_per_channel = 2;
constexpr int items_per_sender = 400;

// Items carry their sender and their rank, so the receiving side can tell a lost, repeated or reordered one.
int item_of(int sender, int rank) {
    return sender * 100000 + rank;
}

// How a receiving task waits for the next item.
enum class Waiting {
    Receive,
    SelectWithToken,
    WithCancellation,
    SelectWithNotify,
    SelectWithTimer,
    TwoReceivers
};

Waiting waiting_for(int channel) {
    static constexpr Waiting kinds[] = {Waiting::Receive,          Waiting::SelectWithToken,
                                        Waiting::WithCancellation, Waiting::SelectWithNotify,
                                        Waiting::SelectWithTimer,  Waiting::TwoReceivers};
    return kinds[channel % 6];
}

// What one receiving task saw.
struct Received {
    int count = 0;
    // False once an item of a sender came before an earlier one of the same sender.
    bool in_order = true;
};

// Takes items until the channel closes or the token is cancelled, checking each sender's order.
awaitable<Received> receive_all(Receiver<int> rx, CancellationToken token, Notify notify, Waiting waiting) {
    Received received;
    std::vector<int> last(senders_per_channel + 1, -1);
    for (;;) {
        std::optional<int> item;
        if (waiting == Waiting::Receive || waiting == Waiting::TwoReceivers) {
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
        } else if (waiting == Waiting::SelectWithNotify) {
            // The notify only makes the task go round again; the item stays queued for the next round.
            auto first = co_await select(notified(notify), receive_from(rx), cancelled(token));
            if (first.index() == 0) {
                continue;
            }
            if (first.index() == 2) {
                co_return received;
            }
            item = std::get<1>(first);
        } else {
            auto first = co_await select(receive_from(rx), timer_after(std::chrono::microseconds(200)));
            if (first.index() == 1) {
                continue;
            }
            item = std::get<0>(first);
        }
        if (!item) {
            co_return received;
        }
        ++received.count;
        const int sender = *item / 100000;
        const int rank = *item % 100000;
        // Two receivers share a channel, so each sees a subsequence of a sender's items.
        if (rank <= last[sender]) {
            received.in_order = false;
        }
        last[sender] = rank;
    }
}

// Also sends from a task on the runtime itself, each send followed by a hop through the executor.
awaitable<int> send_on_runtime(UnboundedSender<int> tx, int count) {
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        if (tx.send(item_of(senders_per_channel, i))) {
            ++sent;
        }
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    co_return sent;
}

// One round: every channel is filled by threads and by a runtime task and drained by one receiving task (two
// for some), and for every other channel its token is cancelled half way from a sending thread. Every item
// sent is either received or still queued afterwards, and each sender's items arrive in order. Returns an
// empty text on success, or what went wrong.
std::string run_round(const boost::asio::any_io_executor& executor, int round) {
    struct Lane {
        std::optional<std::pair<UnboundedSender<int>, Receiver<int>>> ends;
        CancellationToken token;
        Notify notify;
        std::vector<std::future<Received>> received;
        std::future<int> sent_on_runtime;
        std::atomic<int> sent{0};
    };
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int c = 0; c < channels_per_round; ++c) {
        auto lane = std::make_unique<Lane>();
        lane->ends.emplace(unbounded_channel<int>());
        const Waiting waiting = waiting_for(c);
        for (int r = 0; r < (waiting == Waiting::TwoReceivers ? 2 : 1); ++r) {
            lane->received.push_back(boost::asio::co_spawn(
                executor, receive_all(lane->ends->second, lane->token, lane->notify, waiting),
                boost::asio::use_future));
        }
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
                    if (tx.send(item_of(s, i))) {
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
    for (int c = 0; c < channels_per_round; ++c) {
        Lane& lane = *lanes[c];
        bool ended = lane.sent_on_runtime.wait_until(deadline) == std::future_status::ready;
        for (auto& received : lane.received) {
            ended = ended && received.wait_until(deadline) == std::future_status::ready;
        }
        if (!ended) {
            std::fprintf(stderr, "round %d: a task of channel %d hangs\n", round, c);
            std::fflush(stderr);
            std::_Exit(3);
        }
    }
    threads.clear();
    std::string failure;
    for (int c = 0; c < channels_per_round; ++c) {
        Lane& lane = *lanes[c];
        int accounted = 0;
        bool in_order = true;
        for (auto& future : lane.received) {
            const Received received = future.get();
            accounted += received.count;
            in_order = in_order && received.in_order;
        }
        while (lane.ends->second.try_receive()) {
            ++accounted;
        }
        const int sent = lane.sent.load() + lane.sent_on_runtime.get();
        if (accounted != sent || !in_order) {
            failure += "channel " + std::to_string(c) + ": sent " + std::to_string(sent) + ", accounted " +
                       std::to_string(accounted) + (in_order ? "" : ", out of order") + "\n";
        }
    }
    return failure;
}

// A bounded channel whose sends wait for room: runtime tasks send, some of them only until their token is
// cancelled from another thread, while the receiver drains in `select` beside a timer. A send either delivers
// its item or, cancelled, leaves none behind.
awaitable<int> send_waiting(Sender<int> tx, CancellationToken token, int sender, int count,
                            bool cancellable) {
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        if (!cancellable) {
            if (co_await tx.send(item_of(sender, i))) {
                ++sent;
            }
            continue;
        }
        auto sending = tx.send(item_of(sender, i));
        auto outcome = co_await with_cancellation(token, std::move(sending));
        if (outcome && *outcome) {
            ++sent;
        }
    }
    co_return sent;
}

awaitable<int> receive_bounded(Receiver<int> rx) {
    int received = 0;
    for (;;) {
        auto first = co_await select(receive_from(rx), timer_after(std::chrono::microseconds(300)));
        if (first.index() == 1) {
            continue;
        }
        if (!std::get<0>(first)) {
            co_return received;
        }
        ++received;
    }
}

std::string run_bounded_round(const boost::asio::any_io_executor& executor, int round) {
    constexpr int senders = 6;
    std::optional<std::pair<Sender<int>, Receiver<int>>> ends(channel<int>(2));
    auto received = boost::asio::co_spawn(executor, receive_bounded(ends->second), boost::asio::use_future);
    std::vector<CancellationToken> tokens(senders);
    std::vector<std::future<int>> sent;
    for (int s = 0; s < senders; ++s) {
        sent.push_back(boost::asio::co_spawn(
            executor, send_waiting(ends->first, tokens[s], s, items_per_sender / 2, s % 2 == 1),
            boost::asio::use_future));
    }
    ends.reset();
    std::jthread canceller([&tokens, round] {
        for (int s = 1; s < senders; s += 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 5)));
            tokens[s].cancel();
        }
    });
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    bool ended = received.wait_until(deadline) == std::future_status::ready;
    for (auto& future : sent) {
        ended = ended && future.wait_until(deadline) == std::future_status::ready;
    }
    if (!ended) {
        std::fprintf(stderr, "round %d: a task of the bounded channel hangs\n", round);
        std::fflush(stderr);
        std::_Exit(3);
    }
    int total = 0;
    for (auto& future : sent) {
        total += future.get();
    }
    const int got = received.get();
    if (got != total) {
        return "bounded channel: sent " + std::to_string(total) + ", received " + std::to_string(got) + "\n";
    }
    return {};
}

// Runs rounds for about `duration` on executors of `make_runtime`, in a child process. Exit status 0 is
// success; a hang is reported by the child itself (status 3) or, failing that, by the parent's limit.
using RuntimeBody = std::function<std::string(std::chrono::milliseconds)>;

std::string in_child(const RuntimeBody& body, std::chrono::milliseconds duration) {
    // Beyond the child's own limit for a round, in case it cannot even report.
    const auto limit = duration + std::chrono::seconds(60);
    const int status = vandrel::testing::run_in_child(
        [&] {
            const std::string failure = body(duration);
            if (!failure.empty()) {
                std::fprintf(stderr, "%s", failure.c_str());
                std::fflush(stderr);
                return 2;
            }
            return 0;
        },
        limit);
    if (status == 0) {
        return {};
    }
    if (status == vandrel::testing::kKilledAtLimit) {
        return "hangs (killed)";
    }
    if (status == 3) {
        return "hangs";
    }
    if (status > 128) {
        return "crashed with signal " + std::to_string(status - 128);
    }
    return "loses, repeats or reorders items";
}

std::string rounds_for(std::chrono::milliseconds duration, const boost::asio::any_io_executor& executor) {
    const auto end = Clock::now() + duration;
    int round = 0;
    do {
        auto failure = run_round(executor, round);
        if (failure.empty()) {
            failure = run_bounded_round(executor, round);
        }
        if (!failure.empty()) {
            return failure;
        }
        ++round;
    } while (Clock::now() < end);
    return {};
}

constexpr auto scenario_duration = std::chrono::milliseconds(1500);

TEST(AsyncStress, ChannelsOnThreadPool) {
    auto body = [](std::chrono::milliseconds duration) {
        boost::asio::thread_pool pool(4);
        auto failure = rounds_for(duration, pool.get_executor());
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
        auto failure = rounds_for(duration, io.get_executor());
        work.reset();
        runners.clear();
        return failure;
    };
    EXPECT_EQ(in_child(body, scenario_duration), "");
}

}  // namespace
}  // namespace stress_test
}  // namespace vandrel::async
