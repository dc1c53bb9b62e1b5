/*
 * Checks two time-bound tables: ResponseMap, which keeps a reply route per command id, and
 * DedupSet, which remembers recently seen UUIDs. Both read the time through a NowFn. Each fixture
 * builds its table over a FakeClock that the test advances by hand, so expiry and purging are
 * tested at exact offsets. Log records are read back from the captured sink.
 */
#include "dedup.hpp"
#include "log_capture.hpp"
#include "responsemap.hpp"

#include <gtest/gtest.h>

namespace vandrel::mqtt {
namespace routes_test {
namespace {

using namespace std::chrono_literals;
using common::NymeaId;

// A clock the test moves by hand.
struct FakeClock {
    // The lambda from fn() captures this, so the clock must outlive the table it is given to. Here
    // the clock is declared first, which ensures that.
    Clock::time_point now = Clock::time_point() + 1000s;
    NowFn fn() {
        return [this] { return now; };
    }
};

class Routes : public vandrel::testing::LogCaptureTest {
  public:
    FakeClock clock;
    ResponseMap routes{60s, clock.fn()};
    std::uint32_t next = 1000;
    // Yields 1000, 1001 and so on, one per call. insert calls it only for a taken id, as the 1001
    // below shows.
    std::function<NymeaId()> another = [this] { return NymeaId{next++}; };
};

TEST_F(Routes, ARouteIsTakenOnceWithItsTopicAndCorrelationData) {
    EXPECT_EQ(routes.insert(NymeaId{7}, "device/gw/response/a", std::string("abc"), another), NymeaId{7});
    auto route = routes.remove(NymeaId{7});
    ASSERT_TRUE(route);
    EXPECT_EQ(route->topic, "device/gw/response/a");
    EXPECT_EQ(route->correlation_data, "abc");
    EXPECT_EQ(route->cloud_id, NymeaId{7});
    EXPECT_FALSE(routes.remove(NymeaId{7}));
    clock.now += 120s;
    routes.purge_expired();
    // The route is already removed, so the later purge finds nothing to warn about.
    EXPECT_FALSE(sink->contains("Removed expired entry for key 7"));
}

// A route outlives nymea's own 30 s reply limit, which starts only when the request is written.
TEST_F(Routes, ARouteLivesSixtySecondsAndExpiresWithOneWarning) {
    routes.insert(NymeaId{7}, "t", std::nullopt, another);
    clock.now += 45s;
    routes.purge_expired();
    EXPECT_EQ(routes.size(), 1u);
    clock.now += 14s;
    routes.purge_expired();
    EXPECT_EQ(routes.size(), 1u);
    // At exactly 60 s the route counts as expired. The second purge finds nothing more, so the
    // warning is logged only once.
    clock.now += 1s;
    routes.purge_expired();
    routes.purge_expired();
    EXPECT_EQ(routes.size(), 0u);
    EXPECT_EQ(sink->count("Removed expired entry for key 7"), 1u);
}

TEST_F(Routes, AnExpiredRouteNotYetPurgedIsStillTaken) {
    routes.insert(NymeaId{7}, "t", std::nullopt, another);
    clock.now += 61s;
    // remove does not look at a route's age; only purge_expired drops old routes.
    EXPECT_TRUE(routes.remove(NymeaId{7}));
}

// Two commands in flight under one id: each keeps its own route, the second under a free id.
TEST_F(Routes, ASecondCommandWithTheSameIdGetsARouteOfItsOwn) {
    routes.insert(NymeaId{7}, "first", std::string("c1"), another);
    // Takes 1000, the first id the fixture's generator will offer.
    routes.insert(NymeaId{1000}, "taken", std::nullopt, another);
    const auto second = routes.insert(NymeaId{7}, "second", std::string("c2"), another);
    // Both 7 and 1000 are taken, so insert asks the generator again and gets 1001.
    EXPECT_EQ(second, NymeaId{1001});
    auto first_route = routes.remove(NymeaId{7});
    auto second_route = routes.remove(second);
    ASSERT_TRUE(first_route && second_route);
    EXPECT_EQ(first_route->topic, "first");
    EXPECT_EQ(first_route->correlation_data, "c1");
    EXPECT_EQ(second_route->topic, "second");
    EXPECT_EQ(second_route->correlation_data, "c2");
    EXPECT_EQ(second_route->cloud_id, NymeaId{7});
    // Once the first is answered, the id is free again.
    EXPECT_EQ(routes.insert(NymeaId{7}, "third", std::nullopt, another), NymeaId{7});
}

class Dedup : public vandrel::testing::LogCaptureTest {
  public:
    FakeClock clock;
    DedupSet dedup{60s, clock.fn()};
    json::Uuid a = *json::parse_uuid("11111111-2222-3333-4444-555555555555");
    json::Uuid b = *json::parse_uuid("66666666-2222-3333-4444-555555555555");
};

TEST_F(Dedup, TheWindowSlidesWithEveryRepeat) {
    EXPECT_FALSE(dedup.check_and_record(a));
    // 59.9 s is inside the 60 s window, so a is a repeat, and this sighting restarts a's window.
    clock.now += 59900ms;
    EXPECT_TRUE(dedup.check_and_record(a));
    // Every 50 s for ever: still a repeat, because each one renews the time seen.
    for (int i = 0; i < 5; ++i) {
        clock.now += 50s;
        EXPECT_TRUE(dedup.check_and_record(a));
    }
    // A full 60 s has passed since the last sighting, so a counts as new again.
    clock.now += 60s;
    EXPECT_FALSE(dedup.check_and_record(a));
    EXPECT_FALSE(dedup.check_and_record(b));
}

TEST_F(Dedup, PurgeForgetsOnlyStaleIdsAndSaysHowMany) {
    dedup.check_and_record(a);
    clock.now += 30s;
    dedup.check_and_record(b);
    dedup.purge_stale();
    EXPECT_FALSE(sink->contains("Dedup set cleanup"));
    clock.now += 30s;
    // At 60 s, a is stale and goes, while b, seen 30 s ago, stays. The purge at 30 s removed
    // nothing and logged nothing, so this is the only record.
    dedup.purge_stale();
    EXPECT_EQ(dedup.size(), 1u);
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Dedup set cleanup");
    EXPECT_EQ(lines[0].fields, (std::vector<std::pair<std::string, std::string>>{{"removed", "1"}}));
    // The purge forgot a, so it is new again.
    EXPECT_FALSE(dedup.check_and_record(a));
}

}  // namespace
}  // namespace routes_test
}  // namespace vandrel::mqtt
