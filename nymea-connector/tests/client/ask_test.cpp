// How an exchange through the request channel ends, for each way the nymea client side can treat the request.

#include "client/ask.hpp"

#include "run_in_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <variant>

namespace vandrel::nymea {
namespace ask_test {
namespace {

using namespace std::chrono_literals;

// The four ways play treats the one request. Under Gone no coroutine runs at all: the receiving
// end is destroyed before ask is called, so the request has nowhere to go.
enum class ClientSide { Gone, Answers, DropsTheReply, Holds };

// Plays the nymea client: takes one request and treats it as told.
boost::asio::awaitable<void> play(async::Receiver<NymeaConnectorRequest> inbox, ClientSide side) {
    // An empty item means the channel closed with nothing queued; play then ends without touching
    // any request.
    auto item = co_await inbox.receive();
    if (!item) {
        co_return;
    }
    // The test expects ask to put a PeriodicData into the channel; std::get throws
    // bad_variant_access for any other alternative.
    auto& periodic = std::get<PeriodicData>(*item);
    if (side == ClientSide::Answers) {
        NymeaReply reply;
        reply.status = common::NymeaResponseStatus::Success;
        // Echoing the method lets the case table check that the reply is the one to this request.
        reply.params = nlohmann::json{{"method", periodic.request.method}};
        // DropsTheReply takes no branch: periodic, and with it the reply sender, is destroyed when
        // play returns, and the asker sees AskError::Dropped.
        auto sent = periodic.reply.send(std::move(reply));
        EXPECT_TRUE(sent);
    } else if (side == ClientSide::Holds) {
        // Keeps the reply sender until the asker has gone, which closes the request channel.
        auto next = co_await inbox.receive();
        // Until this receive ends, periodic keeps the reply sender alive, so the 20 ms case can
        // only end as TimedOut, never as Dropped.
        EXPECT_FALSE(next);
    }
}

boost::asio::awaitable<AskResult> ask_with(ClientSide side, std::optional<std::chrono::nanoseconds> timeout) {
    auto [requests, inbox] = async::channel<NymeaConnectorRequest>(1);
    if (side == ClientSide::Gone) {
        // Moving into a block-local object destroys the receiver at the closing brace, before ask
        // runs, which gives AskError::Closed.
        auto gone = std::move(inbox);
    } else {
        auto executor = co_await boost::asio::this_coro::executor;
        // Detached: play runs beside ask on the same executor, and ask_with never waits for it to
        // finish.
        boost::asio::co_spawn(executor, play(std::move(inbox), side), boost::asio::detached);
    }
    RpcRequest request{std::nullopt, "Hems.GetCloudConfiguration", std::nullopt};
    auto asked = co_await ask(requests, std::move(request), timeout);
    co_return asked;
}

struct Case {
    ClientSide side;
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<AskError> expected;  // none: the reply
};

TEST(Ask, EndsAsTheClientSideTreatsTheRequest) {
    const Case cases[] = {
        {ClientSide::Gone, std::nullopt, AskError::Closed},
        {ClientSide::Answers, std::nullopt, std::nullopt},
        {ClientSide::Answers, 10s, std::nullopt},
        {ClientSide::DropsTheReply, std::nullopt, AskError::Dropped},
        {ClientSide::DropsTheReply, 10s, AskError::Dropped},
        {ClientSide::Holds, 20ms, AskError::TimedOut},
    };
    for (const auto& c : cases) {
        // Only the side is traced, so rows with the same side are told apart by their expected
        // error.
        SCOPED_TRACE(static_cast<int>(c.side));
        auto asked = vandrel::testing::run_in_pool(ask_with(c.side, c.timeout));
        if (c.expected) {
            ASSERT_TRUE(asked.has_error());
            EXPECT_EQ(asked.error(), *c.expected);
        } else {
            ASSERT_TRUE(asked.has_value());
            EXPECT_EQ(asked->status, common::NymeaResponseStatus::Success);
            EXPECT_EQ(asked->params, (nlohmann::json{{"method", "Hems.GetCloudConfiguration"}}));
        }
    }
}

}  // namespace
}  // namespace ask_test
}  // namespace vandrel::nymea
