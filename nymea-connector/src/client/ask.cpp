#include "client/ask.hpp"

#include "async/oneshot.hpp"
#include "async/select.hpp"
#include "async/timer.hpp"

#include <utility>

namespace vandrel::nymea {

boost::asio::awaitable<AskResult> ask(const async::Sender<NymeaConnectorRequest>& requests,
                                      RpcRequest request,
                                      std::optional<std::chrono::nanoseconds> reply_timeout) {
    auto asked = co_await ask_ahead(requests, std::move(request));
    if (!asked) {
        co_return asked.error();
    }
    if (!reply_timeout) {
        auto answered = co_await take_reply(*asked);
        co_return answered;
    }
    (void)asked->turn.send(ReplyTurn{});
    auto first = co_await async::select_in_order(async::oneshot::receive_from(asked->reply),
                                                 async::timer_after(*reply_timeout));
    if (first.index() == 1) {
        co_return AskError::TimedOut;
    }
    auto& received = std::get<0>(first);
    if (!received) {
        co_return AskError::Dropped;
    }
    co_return std::move(*received);
}

boost::asio::awaitable<boost::system::result<AskedReply, AskError>> ask_ahead(
    const async::Sender<NymeaConnectorRequest>& requests, RpcRequest request) {
    auto [reply_sender, reply_receiver] = async::oneshot::channel<NymeaReply>();
    auto [turn_sender, turn_receiver] = async::oneshot::channel<ReplyTurn>();
    // Built before the co_await: g++ 12 destroys a temporary of the awaited expression twice when the wait
    // ends with an exception, as it does when an asker's deadline cancels it.
    NymeaConnectorRequest item =
        PeriodicData{std::move(request), std::move(reply_sender), std::move(turn_receiver)};
    auto sent = co_await requests.send(std::move(item));
    if (!sent) {
        co_return AskError::Closed;
    }
    co_return AskedReply{std::move(reply_receiver), std::move(turn_sender)};
}

boost::asio::awaitable<AskResult> take_reply(AskedReply& asked) {
    // The client's reply time-out of this request starts now.
    (void)asked.turn.send(ReplyTurn{});
    auto received = co_await asked.reply.receive();
    if (!received) {
        co_return AskError::Dropped;
    }
    co_return std::move(*received);
}

}  // namespace vandrel::nymea
