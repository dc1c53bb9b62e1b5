/*
 * Checks PowerAverager, which keeps samples per (thing, state) pair, reports their mean through
 * get_average and averages, and forgets them on reset_samples; every call is a coroutine, driven
 * here to completion by run_in_pool.
 */
#include "things/power_averager.hpp"
#include "json/uuid.hpp"
#include "run_in_pool.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vandrel::nymea {
namespace power_averager_test {
namespace {

using vandrel::testing::run_in_pool;

const auto kThing = *vandrel::json::parse_uuid("8a1e1f4e-2b7c-4d3a-9f1e-0c6b5a4d3e21");
const auto kPower = *vandrel::json::parse_uuid("1b0c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
const auto kEnergy = *vandrel::json::parse_uuid("11111111-2222-4333-8444-555555555555");

TEST(PowerAverager, AveragesEachStateOfEachThingUntilCleared) {
    PowerAverager averager;
    run_in_pool([](PowerAverager& a) -> boost::asio::awaitable<void> {
        for (double watts : {1000.0, 2000.0, 3000.0}) {
            co_await a.add_sample(kThing, kPower, watts);
        }
        co_await a.add_sample(kThing, kEnergy, -4.5);
    }(averager));

    EXPECT_EQ(run_in_pool(averager.get_average(kThing, kPower)), 2000.0);
    EXPECT_EQ(run_in_pool(averager.get_average(kThing, kEnergy)), -4.5);
    // The pair is ordered: with thing and state swapped, no samples are found.
    EXPECT_EQ(run_in_pool(averager.get_average(kPower, kThing)), std::nullopt);
    const auto all = run_in_pool(averager.averages());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at({kThing, kPower}), 2000.0);

    run_in_pool(averager.reset_samples());
    EXPECT_EQ(run_in_pool(averager.get_average(kThing, kPower)), std::nullopt);
    EXPECT_TRUE(run_in_pool(averager.averages()).empty());
}

// The 200 add_sample calls run as separate tasks on the pool, and their mean must be (0 + 1 + … +
// 199) / 200 = 99.5, so a single lost sample would change the result.
TEST(PowerAverager, SamplesFromManyTasksAreAllCounted) {
    PowerAverager averager;
    run_in_pool([](PowerAverager& a) -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        std::vector<std::future<void>> done;
        for (int i = 0; i < 200; ++i) {
            done.push_back(boost::asio::co_spawn(
                executor, a.add_sample(kThing, kPower, static_cast<double>(i)), boost::asio::use_future));
        }
        for (auto& d : done) {
            // Polls each future and yields to the executor between polls instead of blocking the
            // thread, so the spawned tasks can run on the same pool.
            while (d.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                co_await boost::asio::post(executor, boost::asio::use_awaitable);
            }
        }
    }(averager));
    EXPECT_EQ(run_in_pool(averager.get_average(kThing, kPower)), 99.5);
}

}  // namespace
}  // namespace power_averager_test
}  // namespace vandrel::nymea
