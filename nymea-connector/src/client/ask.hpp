#pragma once

// The one way another task asks nymead something: the request goes to the nymea client on
// `nymea_request_channel` with a one-shot reply channel, and the answer comes back on it. Each asker words
// its own log records and errors, so this says only how the exchange ended.

#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "client/request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <optional>

namespace vandrel::nymea {

enum class AskError {
    // The nymea client's receiver is gone: nothing was sent.
    Closed,
    // The nymea client dropped the reply sender: the request failed on its side (time-out, disconnect).
    Dropped,
    // No reply within the wait the asker allowed; the reply receiver is dropped, so a late reply is thrown
    // away.
    TimedOut,
};

// nymead's reply, whatever its status.
using AskResult = boost::system::result<NymeaReply, AskError>;

// Waits for room in the channel as long as it takes; `reply_timeout`, when given, bounds only the wait for
// the reply, counted from the moment the request was queued.
boost::asio::awaitable<AskResult> ask(const async::Sender<NymeaConnectorRequest>& requests,
                                      RpcRequest request,
                                      std::optional<std::chrono::nanoseconds> reply_timeout = std::nullopt);

// The same exchange in two steps, for an asker that keeps several requests in flight: each waits in nymead's
// queue while the reply before it is read, instead of a whole round trip per request. The first step queues
// the request (only `Closed` fails it); the second waits for its reply as long as the client lets it, a full
// reply time-out from the moment it begins (or the asked reply is dropped), so that a request asked ahead
// loses no time to the replies nymead gives before it.
struct AskedReply {
    async::oneshot::Receiver<NymeaReply> reply;
    async::oneshot::Sender<ReplyTurn> turn;
};
boost::asio::awaitable<boost::system::result<AskedReply, AskError>> ask_ahead(
    const async::Sender<NymeaConnectorRequest>& requests, RpcRequest request);
boost::asio::awaitable<AskResult> take_reply(AskedReply& asked);

}  // namespace vandrel::nymea
