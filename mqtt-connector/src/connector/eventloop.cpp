#include "connector/eventloop.hpp"

#include "async/select.hpp"
#include "async/timer.hpp"
#include "json/debug.hpp"
#include "log/log.hpp"
#include "mqtt_log_targets.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

namespace vandrel::mqtt {

namespace {

// The library's clock counts whole seconds: its keep-alive is looked after at most once a second.
constexpr std::chrono::seconds kMiscPeriod{1};
constexpr std::size_t kMaxTopicLength = 65535;

bool plain_text(const std::string& text) {
    return !text.empty() && text.size() <= kMaxTopicLength && text.find('\0') == std::string::npos;
}

// The waits of the event loop's rounds stay queued from one round to the next until they complete: a wait
// cancelled because another source won the round has its cancellation posted to the runtime, which wakes the
// runtime's other thread, and that would happen for nearly every message.

// The socket's readiness for one direction. The wait is queued before the caller tries its own read or write,
// so a readiness that comes after that try is never missed (the reactor reports each readiness once).
class Readiness {
    struct Shared {
        std::mutex mutex;
        bool queued = false;
        bool ready = false;
        std::shared_ptr<async::Waker> waker;
    };

  public:
    // Queues the wait unless it is still queued, and forgets a readiness seen before: the caller tries now.
    void arm(boost::asio::posix::stream_descriptor& descriptor,
             boost::asio::posix::descriptor_base::wait_type type) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->ready = false;
            if (std::exchange(shared_->queued, true)) {
                return;
            }
        }
        descriptor.async_wait(type, [shared = shared_](boost::system::error_code error) {
            std::lock_guard lock(shared->mutex);
            shared->queued = false;
            if (error) {
                return;
            }
            shared->ready = true;
            if (shared->waker) {
                shared->waker->wake();
            }
        });
    }

    // A source of the round's select: ready once the socket has been since the last `arm`.
    class Source {
      public:
        using value_type = std::monostate;

        explicit Source(const Readiness* readiness)
            : shared_(readiness != nullptr ? readiness->shared_ : nullptr) {}

        std::optional<std::monostate> poll(async::PollContext& context) {
            if (!shared_) {
                return std::nullopt;
            }
            std::lock_guard lock(shared_->mutex);
            shared_->waker = context.waker;
            if (std::exchange(shared_->ready, false)) {
                return std::monostate{};
            }
            return std::nullopt;
        }

      private:
        std::shared_ptr<Shared> shared_;
    };

  private:
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The round's tick (keep-alive, end of a connection attempt). A round that wants it earlier moves the timer;
// one that wants it later leaves it, and the timer is armed again for the later tick when it fires.
class TickTimer {
    struct Shared {
        std::mutex mutex;
        bool fired = false;
        std::shared_ptr<async::Waker> waker;
    };

  public:
    using Clock = std::chrono::steady_clock;

    explicit TickTimer(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    void arm(Clock::time_point tick) {
        tick_ = tick;
        if (armed_ > tick) {
            queue(tick);
        }
    }

    // A source of the round's select: ready once the tick has passed.
    class Source {
      public:
        using value_type = std::monostate;

        explicit Source(TickTimer& timer) : timer_(timer) {}

        std::optional<std::monostate> poll(async::PollContext& context) {
            {
                std::lock_guard lock(timer_.shared_->mutex);
                timer_.shared_->waker = context.waker;
                if (!std::exchange(timer_.shared_->fired, false)) {
                    return std::nullopt;
                }
            }
            timer_.armed_ = Clock::time_point::max();
            if (Clock::now() >= timer_.tick_) {
                return std::monostate{};
            }
            timer_.queue(timer_.tick_);
            return std::nullopt;
        }

      private:
        TickTimer& timer_;
    };

  private:
    void queue(Clock::time_point at) {
        armed_ = at;
        // Replaces the wait still queued, if any.
        timer_.expires_at(at);
        timer_.async_wait([shared = shared_](boost::system::error_code error) {
            if (error) {
                return;
            }
            std::lock_guard lock(shared->mutex);
            shared->fired = true;
            if (shared->waker) {
                shared->waker->wake();
            }
        });
    }

    boost::asio::steady_timer timer_;
    Clock::time_point tick_{};
    // When the queued wait completes; none is queued at the maximum.
    Clock::time_point armed_ = Clock::time_point::max();
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

template <class S>
class OptionalSource {
  public:
    using value_type = typename S::value_type;

    explicit OptionalSource(std::optional<S> source) : source_(std::move(source)) {}

    std::optional<value_type> poll(async::PollContext& context) {
        if (!source_) {
            return std::nullopt;
        }
        return source_->poll(context);
    }

  private:
    std::optional<S> source_;
};

std::size_t bytes_available(int fd) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

// Most of these records are filtered out; their field is made only for a record that is kept.
void log_pkid(log::Level level, std::string_view message, int pkid) {
    if (!log::enabled(level, kEventLoopTarget)) {
        return;
    }
    log::write(level, kEventLoopTarget, {{"mqtt.pkid", std::to_string(pkid)}}, fmt::runtime(message));
}

void report_received(const PacketReceived& packet) {
    switch (packet.kind) {
        case PacketReceived::Kind::SubAck:
            log_pkid(log::Level::Info, "Subscribed to topic", packet.pkid);
            break;
        case PacketReceived::Kind::UnsubAck:
            log_pkid(log::Level::Trace, "Unsubscribed from topic", packet.pkid);
            break;
        case PacketReceived::Kind::PubAck:
            log_pkid(log::Level::Trace, "Message successfully sent.", packet.pkid);
            break;
        case PacketReceived::Kind::PingResp:
            log::trace(kEventLoopTarget, "Pong");
            break;
    }
}

void report_sent(const PacketSent& packet) {
    switch (packet.kind) {
        case PacketSent::Kind::Publish:
            log_pkid(log::Level::Trace, "Sending 'Publish' packet", packet.pkid);
            break;
        case PacketSent::Kind::Subscribe:
            log_pkid(log::Level::Trace, "Sending 'Subscribe' packet", packet.pkid);
            break;
        case PacketSent::Kind::PubAck:
            log_pkid(log::Level::Trace, "Sending 'PubAck' packet", packet.pkid);
            break;
        case PacketSent::Kind::PingReq:
            log::trace(kEventLoopTarget, "Sending 'PingReq' packet");
            break;
        case PacketSent::Kind::Disconnect:
            log::trace(kEventLoopTarget, "Sending 'Disconnect' packet");
            break;
    }
}

}  // namespace

bool valid_topic(const std::string& topic) {
    return plain_text(topic) && topic.find_first_of("+#") == std::string::npos;
}

bool valid_filter(const std::string& filter) {
    if (!plain_text(filter)) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const auto end = filter.find('/', start);
        const auto level = filter.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (level.find_first_of("+#") != std::string::npos) {
            if (level.size() != 1 || (level == "#" && end != std::string::npos)) {
                return false;
            }
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

std::size_t publish_weight(const PublishRequest& request) {
    return request.topic.size() + request.payload.size() +
           (request.correlation_data ? request.correlation_data->size() : 0);
}

MqttClientHandle::TryResult MqttClientHandle::try_publish(PublishRequest request) const {
    if (!valid_topic(request.topic)) {
        return MqttConnectorError::of(MqttConnectorError::Kind::InvalidTopic);
    }
    // Counted before it is queued: the event loop may take it and let it go at once.
    const auto weight = publish_weight(request);
    bytes_->handed += weight;
    auto sent = requests_.try_send(MqttRequest(std::move(request)));
    if (sent) {
        return Queued::Yes;
    }
    bytes_->handed -= weight;
    if (sent.error().error == async::ChannelError::Full) {
        return Queued::Full;
    }
    return MqttConnectorError::of(MqttConnectorError::Kind::RequestQueueClosed);
}

boost::asio::awaitable<boost::system::result<void, MqttConnectorError>> MqttClientHandle::subscribe(
    SubscribeRequest request) const {
    if (!valid_filter(request.filter)) {
        co_return MqttConnectorError::of(MqttConnectorError::Kind::InvalidTopicFilter);
    }
    MqttRequest item(std::move(request));
    auto sent = co_await requests_.send(std::move(item));
    if (!sent) {
        co_return MqttConnectorError::of(MqttConnectorError::Kind::RequestQueueClosed);
    }
    co_return boost::system::result<void, MqttConnectorError>();
}

struct MqttEventLoop::State {
    std::shared_ptr<MqttSession> session;
    async::Receiver<MqttRequest> requests;
    async::Notify room;
    std::shared_ptr<OutboundBytes> bytes;
    std::chrono::nanoseconds connection_timeout;

    std::deque<LoopEvent> pending;
    // Our own duplicate of the session's socket for the reactor: the library closes its socket when a
    // connection ends, and a descriptor number the reactor still knows could by then belong to another part
    // of the process.
    std::optional<boost::asio::posix::stream_descriptor> descriptor;
    // Of the current descriptor.
    Readiness readable;
    Readiness writable;
    // Made on the first round, on the event loop's executor.
    std::optional<TickTimer> tick_timer;
    // CONNACK accepted: requests are carried out only then.
    bool active = false;
    std::chrono::steady_clock::time_point attempt_deadline{};
    // A connect that outlived its attempt's time limit; the session is not touched until it has returned.
    std::optional<async::oneshot::Receiver<SessionStatus>> late_connect;
    // When the events of the last packet sent and the last packet received were taken. The library notes a
    // packet received before its event is taken, and a packet sent when it is written, which is before its
    // event is taken unless it had to wait for the socket (see `next_misc`): its keep-alive falls due at most
    // a second (its clock's step) before the keep-alive after the earlier of the two. A packet the events do
    // not tell of only makes it due later, and a look that comes too early only costs a wake-up.
    std::chrono::steady_clock::time_point last_sent{};
    std::chrono::steady_clock::time_point last_received{};
    std::chrono::steady_clock::time_point last_misc{};

    State(std::shared_ptr<MqttSession> s, async::Receiver<MqttRequest> r, async::Notify n,
          std::shared_ptr<OutboundBytes> b, std::chrono::nanoseconds timeout)
        : session(std::move(s)),
          requests(std::move(r)),
          room(std::move(n)),
          bytes(std::move(b)),
          connection_timeout(timeout) {}

    ~State() { drop_descriptor(); }

    void drop_descriptor() {
        if (descriptor) {
            boost::system::error_code ignored;
            descriptor->cancel(ignored);
            descriptor.reset();
        }
    }

    void lost(MqttConnectorError error) {
        active = false;
        drop_descriptor();
        pending.emplace_back(std::move(error));
    }

    // What the library has let go of no longer counts, and may make room for the publisher's backlog.
    void account() {
        if (const auto released = session->take_released(); released > 0) {
            bytes->handed -= released;
            room.notify_one();
        }
    }

    void note_traffic(const ClientEvent& event, std::chrono::steady_clock::time_point now) {
        const auto* sent = std::get_if<PacketSent>(&event);
        if (sent == nullptr) {
            last_received = now;
            return;
        }
        last_sent = now;
        // The library waits a whole keep-alive for the answer to its ping.
        if (sent->kind == PacketSent::Kind::PingReq) {
            last_received = now;
        }
    }

    // When `misc` is next due: once the keep-alive is due, but each second, as the library's own loop would
    // ask, while the connection is set up or bytes wait to be written (the library's last write is then
    // older than the last event says).
    std::chrono::steady_clock::time_point next_misc(bool wants_write) const {
        const auto at = last_misc + kMiscPeriod;
        if (!active || wants_write) {
            return at;
        }
        return std::max(at, std::min(last_sent, last_received) + session->keep_alive());
    }

    // Takes the session's events and notes a lost connection after them.
    void settle(const SessionStatus& status) {
        account();
        auto events = session->take_events();
        const auto now =
            events.empty() ? std::chrono::steady_clock::time_point{} : std::chrono::steady_clock::now();
        for (auto& event : events) {
            note_traffic(event, now);
            if (auto* connack = std::get_if<ConnAck>(&event);
                connack != nullptr && connack->reason_code == 0) {
                active = true;
            }
            pending.emplace_back(std::move(event));
        }
        if (!status) {
            lost(status.error());
        } else if (!session->connected()) {
            lost(MqttConnectorError::connection("connection closed"));
        }
    }

    boost::asio::awaitable<void> connect(const async::CancellationToken& token) {
        if (late_connect) {
            auto late = co_await late_connect->receive();
            late_connect.reset();
            account();
            if (late && *late) {
                session->abort("connection attempt timed out");
                (void)session->read();
                (void)session->take_events();
            }
        }
        attempt_deadline = std::chrono::steady_clock::now() + connection_timeout;
        auto [reply, result] = async::oneshot::channel<SessionStatus>();
        // Name resolution and the TCP connect block, so they run on a thread of their own; the session is
        // shared so that an attempt abandoned with its stack can still finish there.
        std::thread([session = session, reply = std::move(reply)]() mutable {
            (void)reply.send(session->connect());
        }).detach();
        auto first = co_await async::select_in_order(
            async::oneshot::receive_from(result), async::timer_at(attempt_deadline), async::cancelled(token));
        if (first.index() == 2) {
            late_connect.emplace(std::move(result));
            co_return;
        }
        if (first.index() == 1) {
            late_connect.emplace(std::move(result));
            pending.emplace_back(MqttConnectorError::connection("connection attempt timed out"));
            co_return;
        }
        auto outcome = std::move(std::get<0>(first));
        // A new connection drops the QoS 0 publishes the last one had not written.
        account();
        if (!outcome) {
            pending.emplace_back(MqttConnectorError::connection("connection attempt ended without a result"));
            co_return;
        }
        if (!*outcome) {
            (void)session->take_events();
            pending.emplace_back(outcome->error());
            co_return;
        }
        const int fd = ::dup(session->socket());
        if (fd < 0) {
            session->abort("cannot watch the connection's socket");
            settle(session->read());
            co_return;
        }
        auto executor = co_await boost::asio::this_coro::executor;
        descriptor.emplace(executor, fd);
        readable = Readiness();
        writable = Readiness();
        active = false;
        last_sent = last_received = last_misc = std::chrono::steady_clock::now();
        settle(SessionStatus());
    }

    void carry_out(MqttRequest request) {
        SessionStatus status;
        int pkid = 0;
        if (auto* publish = std::get_if<PublishRequest>(&request)) {
            status = session->publish(publish->topic, publish->payload, publish->qos,
                                      publish->correlation_data, publish_weight(*publish), pkid);
        } else {
            const auto& subscribe = std::get<SubscribeRequest>(request);
            status = session->subscribe(subscribe.filter, subscribe.qos, pkid);
        }
        if (!status) {
            log::warn(kEventLoopTarget, "MQTT request not carried out: {}", status.error().to_string());
        }
        settle(SessionStatus());
    }

    // One round of waiting on the connection, the request queue and the keep-alive.
    boost::asio::awaitable<void> step(const async::CancellationToken& token) {
        using Wait = boost::asio::posix::descriptor_base;
        const bool wants_write = session->want_write();
        readable.arm(*descriptor, Wait::wait_read);
        if (wants_write) {
            writable.arm(*descriptor, Wait::wait_write);
        }

        // Armed first, then tried: whatever arrived before the waits were queued is taken now.
        if (wants_write) {
            settle(session->write());
        }
        while (descriptor && pending.empty()) {
            settle(session->read());
            if (!descriptor || bytes_available(descriptor->native_handle()) == 0) {
                break;
            }
        }
        if (!pending.empty() || !descriptor) {
            co_return;
        }

        auto tick = next_misc(wants_write);
        if (!active && attempt_deadline < tick) {
            tick = attempt_deadline;
        }
        std::optional<async::ItemSource<MqttRequest>> request_source;
        if (active) {
            request_source.emplace(async::item_from(requests));
        }
        OptionalSource<async::ItemSource<MqttRequest>> request_ready(std::move(request_source));
        if (!tick_timer) {
            tick_timer.emplace(co_await boost::asio::this_coro::executor);
        }
        tick_timer->arm(tick);
        auto first = co_await async::select_in_order(
            Readiness::Source(&readable), Readiness::Source(wants_write ? &writable : nullptr),
            std::move(request_ready), TickTimer::Source(*tick_timer), async::cancelled(token));
        switch (first.index()) {
            case 2: {
                carry_out(std::move(std::get<2>(first)));
                // Whatever else is queued goes out in the same round.
                for (int more = 1; more < static_cast<int>(kRequestQueueCapacity) && active; ++more) {
                    auto next = requests.try_receive();
                    if (!next) {
                        break;
                    }
                    carry_out(std::move(*next));
                }
                room.notify_one();
                break;
            }
            case 3:
                last_misc = std::chrono::steady_clock::now();
                settle(session->misc());
                if (!active && descriptor && std::chrono::steady_clock::now() >= attempt_deadline) {
                    session->abort("connection attempt timed out");
                    settle(session->read());
                }
                break;
            default:
                // Readiness: the next round reads or writes.
                break;
        }
    }
};

MqttEventLoop::MqttEventLoop(std::shared_ptr<MqttSession> session, async::Receiver<MqttRequest> requests,
                             async::Notify room, std::shared_ptr<OutboundBytes> bytes,
                             std::chrono::nanoseconds connection_timeout)
    : state_(std::make_unique<State>(std::move(session), std::move(requests), std::move(room),
                                     std::move(bytes), connection_timeout)) {}
MqttEventLoop::MqttEventLoop(MqttEventLoop&&) noexcept = default;
MqttEventLoop::~MqttEventLoop() = default;

boost::asio::awaitable<std::optional<LoopEvent>> MqttEventLoop::poll(const async::CancellationToken& token) {
    auto& state = *state_;
    for (;;) {
        if (token.is_cancelled()) {
            co_return std::nullopt;
        }
        if (!state.pending.empty()) {
            LoopEvent event = std::move(state.pending.front());
            state.pending.pop_front();
            co_return event;
        }
        if (!state.descriptor) {
            co_await state.connect(token);
            continue;
        }
        co_await state.step(token);
    }
}

MqttClient make_mqtt_client(std::shared_ptr<MqttSession> session,
                            std::chrono::nanoseconds connection_timeout) {
    auto [sender, receiver] = async::channel<MqttRequest>(kRequestQueueCapacity);
    async::Notify room;
    auto bytes = std::make_shared<OutboundBytes>();
    return MqttClient{
        MqttClientHandle(std::move(sender), room, bytes),
        MqttEventLoop(std::move(session), std::move(receiver), room, bytes, connection_timeout)};
}

std::string duration_debug(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    if (duration % seconds(1) == nanoseconds(0)) {
        return fmt::format("{}s", duration_cast<seconds>(duration).count());
    }
    if (duration % milliseconds(1) == nanoseconds(0)) {
        return fmt::format("{}ms", duration_cast<milliseconds>(duration).count());
    }
    if (duration % microseconds(1) == nanoseconds(0)) {
        return fmt::format("{}µs", duration_cast<microseconds>(duration).count());
    }
    return fmt::format("{}ns", duration.count());
}

boost::asio::awaitable<void> run_mqtt_event_loop(
    MqttEventLoop loop, async::UnboundedSender<ConnAck> connack_channel,
    async::UnboundedSender<IncomingPublish> incoming_publish_channel,
    async::WatchSender<bool> mqtt_status_watch, async::CancellationToken mqtt_stack_token,
    MqttStackOptions options) {
    log::info(kEventLoopTarget, "Start MQTT event loop");
    auto delay = options.reconnect_first_delay;
    for (;;) {
        auto polled = co_await loop.poll(mqtt_stack_token);
        if (!polled) {
            break;
        }
        if (!*polled) {
            mqtt_status_watch.send(false);
            log::info(kEventLoopTarget, "MQTT connection failed, reconnecting automatically in {}: {}",
                      duration_debug(delay), polled->error().to_string());
            // Unlike the delay itself, a shutdown does not wait for its end.
            if (!co_await async::sleep_for(mqtt_stack_token, delay)) {
                break;
            }
            delay = std::min(delay * 2, options.reconnect_max_delay);
            continue;
        }
        delay = options.reconnect_first_delay;
        auto& event = **polled;
        if (auto* connack = std::get_if<ConnAck>(&event)) {
            mqtt_status_watch.send(connack->reason_code == 0);
            log::write(log::Level::Debug, kEventLoopTarget,
                       {{"session_present", json::debug_text(connack->session_present)},
                        {"return_code", connack_reason_name(connack->reason_code)}},
                       "Connection established.");
            if (auto sent = connack_channel.send(*connack); !sent) {
                log::error(kEventLoopTarget, "Unable to process incoming event: {}",
                           sent.error().to_string());
            }
        } else if (auto* publish = std::get_if<IncomingPublish>(&event)) {
            const auto pkid = publish->pkid;
            log_pkid(log::Level::Debug, "Received incoming message.", pkid);
            if (auto sent = incoming_publish_channel.send(std::move(*publish)); !sent) {
                log::write(log::Level::Error, kEventLoopTarget, {{"mqtt.pkid", std::to_string(pkid)}},
                           "Unable to process incoming event: {}", sent.error().to_string());
            }
        } else if (auto* disconnect = std::get_if<Disconnect>(&event)) {
            mqtt_status_watch.send(false);
            log::warn(kEventLoopTarget,
                      "Incoming MQTT 'Disconnect' packet: Disconnect {{ reason_code: {}, properties: None }}",
                      disconnect->reason_code);
        } else if (auto* received = std::get_if<PacketReceived>(&event)) {
            report_received(*received);
        } else {
            report_sent(std::get<PacketSent>(event));
        }
    }
    mqtt_status_watch.send(false);
    log::info(kEventLoopTarget, "Stop execution of MQTT events, cancellation token received.");
}

}  // namespace vandrel::mqtt
