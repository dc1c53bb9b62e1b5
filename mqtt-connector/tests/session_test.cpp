#include "connector/mqtt_client.hpp"
#include "mosquitto_broker.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <functional>

namespace vandrel::mqtt {
namespace session_test {
namespace {

using namespace std::chrono_literals;

// One session against the real broker, driven by hand the way the event loop drives it, adding up what the
// session reports as let go.
class Session : public ::testing::Test {
  public:
    void SetUp() override {
        broker.start();
        ClientOptions options;
        options.host = "127.0.0.1";
        options.port = broker.port();
        options.client_id = "session-test";
        options.user = "device-user";
        options.password = "device-secret";
        auto created = MqttSession::create(options);
        ASSERT_TRUE(created) << created.error().to_string();
        session = std::move(*created);
    }

    // Reads, writes and keeps alive until `done` holds or the time is up; its last answer.
    bool drive(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            take();
            if (done()) {
                return true;
            }
            const int fd = session->socket();
            if (fd < 0) {
                return false;
            }
            pollfd ready{fd, static_cast<short>(POLLIN | (session->want_write() ? POLLOUT : 0)), 0};
            ::poll(&ready, 1, 5);
            if ((ready.revents & POLLOUT) != 0) {
                (void)session->write();
            }
            if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                (void)session->read();
            }
            (void)session->misc();
        }
        take();
        return done();
    }

    bool connect() {
        connacks = 0;
        if (!session->connect()) {
            return false;
        }
        return drive([this] { return connacks > 0; });
    }

    void take() {
        released += session->take_released();
        for (const auto& event : session->take_events()) {
            connacks += std::holds_alternative<ConnAck>(event) ? 1 : 0;
        }
    }

    std::size_t publish(int qos, std::size_t payload_size, std::size_t weight) {
        int pkid = 0;
        EXPECT_TRUE(session->publish("device/s/event", std::string(payload_size, 'x'), qos, std::nullopt,
                                     weight, pkid));
        return weight;
    }

    vandrel::testing::MosquittoBroker broker;
    std::shared_ptr<MqttSession> session;
    std::size_t released = 0;
    int connacks = 0;
};

// A QoS 0 publish is let go once written, or when a new connection drops it unwritten; a QoS 1 publish only
// on its PUBACK, also when that comes after it was sent again on a new connection.
TEST_F(Session, PublishesAreLetGoWhenWrittenOrAcknowledged) {
    ASSERT_TRUE(connect());
    publish(1, 10, 100);
    publish(0, 10, 10);
    ASSERT_TRUE(drive([this] { return released == 110; })) << released;

    broker.pause();
    released = 0;
    const auto unacknowledged = publish(1, 10, 1000);
    // More than the loopback socket buffers take, so that part of it stays unwritten in the library.
    std::size_t sent_qos0 = 0;
    for (int i = 0; i < 24; ++i) {
        sent_qos0 += publish(0, std::size_t{1} << 20, 1'000'000);
        drive([] { return false; }, 20ms);
    }
    drive([] { return false; }, 300ms);
    const auto written = released;
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, sent_qos0);
    EXPECT_EQ(written % 1'000'000, 0u) << "only whole QoS 0 publishes are let go";

    session->abort("test");
    (void)session->read();
    take();
    // Lost, but not yet let go: the library drops unwritten packets when it connects anew.
    EXPECT_EQ(released, written);
    ASSERT_TRUE(session->connect());
    take();
    EXPECT_EQ(released, sent_qos0);

    broker.resume();
    ASSERT_TRUE(drive([&] { return connacks > 0 && released == sent_qos0 + unacknowledged; }))
        << released << " of " << sent_qos0 + unacknowledged;
}

// A publish the library refuses is let go at once.
TEST_F(Session, ARefusedPublishIsLetGoAtOnce) {
    int pkid = 0;
    EXPECT_FALSE(session->publish("device/s/event", "x", 0, std::nullopt, 42, pkid));
    take();
    EXPECT_EQ(released, 42u);
}

}  // namespace
}  // namespace session_test
}  // namespace vandrel::mqtt
