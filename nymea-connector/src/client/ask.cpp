#include "client/ask.hpp"

#include "async/oneshot.hpp"
#include "async/select.hpp"
#include "async/timer.hpp"

#include <utility>

namespace vandrel::nymea {

boost::asio::awaitable<AskResult> ask(const async::Sender<NymeaConnectorRequest>& requests,
                                      RpcRequest request,
                                      std::optional<std::chrono::nanoseconds> reply_timeout) {
    auto [reply_sender, reply_receiver] = async::oneshot::channel<NymeaReply>();
    // Built before the co_await: g++ 12 destroys a temporary of the awaited expression twice when the wait
    // ends with an exception, as it does when an asker's deadline cancels it.
    NymeaConnectorRequest item = PeriodicData{std::move(request), std::move(reply_sender)};
    auto sent = co_await requests.send(std::move(item));
    if (!sent) {
        co_return AskError::Closed;
    }
    async::oneshot::ReceiveResult<NymeaReply> received = async::ChannelError::Closed;
    if (reply_timeout) {
        auto first = co_await async::select_in_order(async::oneshot::receive_from(reply_receiver),
                                                     async::timer_after(*reply_timeout));
        if (first.index() == 1) {
            co_return AskError::TimedOut;
        }
        received = std::move(std::get<0>(first));
    } else {
        received = co_await reply_receiver.receive();
    }
    if (!received) {
        co_return AskError::Dropped;
    }
    co_return std::move(*received);
}

}  // namespace vandrel::nymea
