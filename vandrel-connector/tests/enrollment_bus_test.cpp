// Gathering the enrollment material against a private system bus with the device-token service on it, and
// configuration files of the test's own.

#include "enrollment/enrollment.hpp"
#include "enrollment/jwt/fetch.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "private_bus.hpp"
#include "run_in_pool.hpp"
#include "scoped_variable.hpp"
#include "temp_directory.hpp"
#include "token_service.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace vandrel::daemon::enrollment {
namespace enrollment_bus_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using vandrel::testing::DeviceTokenService;
using vandrel::testing::TokenReply;

// A token whose payload is {"sub":"3f1c5e0a-8d7b-4a2e-9c1f-6b5d4e3a2f10"}.
constexpr std::string_view kToken =
    "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIzZjFjNWUwYS04ZDdiLTRhMmUtOWMxZi02YjVkNGUzYTJmMTAifQ.c2lnbmF0dXJl";

class EnrollmentBus : public vandrel::testing::LogCaptureTest {
  public:
    void SetUp() override {
        LogCaptureTest::SetUp();
        bus.export_address();
    }

    // "jwt {token}", or the display text of the enrollment error.
    std::string fetch() {
        auto result = vandrel::testing::run_in_pool([](async::CancellationToken t) -> awaitable<std::string> {
            auto jwt = co_await fetch_mender_jwt(std::move(t));
            co_return jwt ? "jwt " + *jwt : EnrollmentError(jwt.error()).to_string();
        }(token));
        return result;
    }

    boost::system::result<EnrollmentMaterial, EnrollmentError> gather(EnrollmentOverrides overrides) {
        return vandrel::testing::run_in_pool(
            [](EnrollmentOverrides o, EnrollmentEnvironment e, async::CancellationToken t)
                -> awaitable<boost::system::result<EnrollmentMaterial, EnrollmentError>> {
                auto material = co_await gather_enrollment_material(std::move(o), e, std::move(t));
                co_return material;
            }(std::move(overrides), environment, token));
    }

    void expect_token_never_logged(std::string_view token_text) {
        for (const auto& line : sink->lines()) {
            EXPECT_EQ(line.message.find(token_text), std::string::npos) << line.message;
        }
    }

    vandrel::testing::PrivateBus bus;
    vandrel::testing::TempDir dir;
    EnrollmentEnvironment environment{dir / "nymead.conf", dir / "mender.conf", {}};
    async::CancellationToken token;
};

TEST_F(EnrollmentBus, RepliesOfTheTokenServiceAndTheirOutcomes) {
    const std::string call_failed = "JWT error: DBus method call failed: ";
    const std::vector<std::pair<TokenReply, std::string>> cases{
        {TokenReply::texts(std::string(kToken)), "jwt " + std::string(kToken)},
        {TokenReply::texts("tok", ""), "jwt tok"},
        {TokenReply::texts("", "https://server.example"), "JWT error: JWT token is empty"},
        {{TokenReply::Kind::OneText, "tok", ""}, call_failed},
        {{TokenReply::Kind::NumberThenText, "tok", ""}, call_failed},
        {{TokenReply::Kind::Error, "org.example.Error.Denied", "not now"},
         call_failed + "[org.example.Error.Denied] not now"},
    };
    for (const auto& [reply, expected] : cases) {
        DeviceTokenService service({reply});
        EXPECT_TRUE(fetch().starts_with(expected)) << expected;
        EXPECT_EQ(service.calls(), 1);
    }
    expect_token_never_logged(kToken);
    EXPECT_TRUE(sink->contains(
        "Successfully obtained JWT token from DBus (length: " + std::to_string(kToken.size()) + ")"));
}

TEST_F(EnrollmentBus, WithoutTheServiceOrTheBus) {
    EXPECT_TRUE(fetch().starts_with(
        "JWT error: DBus method call failed: [org.freedesktop.DBus.Error.ServiceUnknown]"));
    const vandrel::testing::ScopedVariable no_bus("DBUS_SYSTEM_BUS_ADDRESS",
                                                  vandrel::testing::unreachable_bus_address());
    EXPECT_TRUE(fetch().starts_with("JWT error: DBus connection failed: ")) << fetch();
}

// A service that never answers no longer holds a stop request.
TEST_F(EnrollmentBus, CancellationEndsAPendingTokenCall) {
    DeviceTokenService service({{TokenReply::Kind::Never, "", ""}});
    auto stopper = [](DeviceTokenService* s, async::CancellationToken t) -> awaitable<void> {
        co_await vandrel::testing::eventually([s] { return s->calls() > 0; }, "the call");
        t.cancel();
    };
    const auto started = std::chrono::steady_clock::now();
    auto text = vandrel::testing::run_in_pool([](async::CancellationToken t, decltype(stopper) stop,
                                                 DeviceTokenService* s) -> awaitable<std::string> {
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, stop(s, t), boost::asio::detached);
        auto jwt = co_await fetch_mender_jwt(t);
        co_return jwt ? std::string("a token") : EnrollmentError(jwt.error()).to_string();
    }(token, stopper, &service));
    EXPECT_TRUE(text.starts_with("JWT error: DBus method call failed: ")) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(EnrollmentBus, GathersFromTheBusAndTheConfigurationFiles) {
    DeviceTokenService service({TokenReply::texts(std::string(kToken))});
    dir.write("nymead.conf", "[nymead]\nuuid={2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d}\n");
    dir.write("mender.conf", R"({"Servers":[{"ServerURL":"https://hosted.qa.vandrel-cloud.example"}]})");
    auto material = gather({});
    ASSERT_TRUE(material) << material.error().to_string();
    EXPECT_EQ(material->jwt, kToken);
    EXPECT_EQ(material->device_uuid, "3f1c5e0a-8d7b-4a2e-9c1f-6b5d4e3a2f10");
    EXPECT_EQ(material->hems_server_uuid, "2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d");
    EXPECT_EQ(material->api_base_url, "https://auth-proxy.qa.vandrel-cloud.example");
    EXPECT_EQ(sink->messages("vandrel_connector::enrollment"),
              (std::vector<std::string>{
                  "Fetching Mender JWT from DBus", "Extracting device UUID from JWT",
                  "Reading nymea server UUID from " + (dir / "nymead.conf").string(),
                  "Deriving enrollment API URL from Mender config at " + (dir / "mender.conf").string()}));
    EXPECT_EQ(sink->messages("vandrel_connector::enrollment::jwt"),
              (std::vector<std::string>{
                  "Connecting to system DBus for Mender JWT", "Calling io.mender.Authentication1.GetJwtToken",
                  "Successfully obtained JWT token from DBus (length: " + std::to_string(kToken.size()) + ")",
                  "JWT payload decoded successfully",
                  "Extracted device UUID from JWT: 3f1c5e0a-8d7b-4a2e-9c1f-6b5d4e3a2f10"}));
    expect_token_never_logged(kToken);
}

// With every override present nothing outside the process is touched: no bus, no files.
TEST_F(EnrollmentBus, OverridesAreTakenAsTheyAre) {
    const vandrel::testing::ScopedVariable no_bus("DBUS_SYSTEM_BUS_ADDRESS",
                                                  vandrel::testing::unreachable_bus_address());
    auto material = gather({"secret-token", "", "hems-1", "https://api.example/"});
    ASSERT_TRUE(material) << material.error().to_string();
    EXPECT_EQ(material->jwt, "secret-token");
    EXPECT_EQ(material->device_uuid, "");
    EXPECT_EQ(material->api_base_url, "https://api.example/");
    EXPECT_EQ(
        sink->messages(),
        (std::vector<std::string>{
            "Using Mender JWT from configuration override", "Using device UUID from configuration override: ",
            "Using HEMS server UUID from configuration override: hems-1",
            "Using enrollment API URL from configuration override: https://api.example/"}));
    expect_token_never_logged("secret-token");

    // An empty token without a device UUID override has no UUID in it.
    auto empty = gather({"", std::nullopt, "hems-1", "https://api.example"});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "JWT error: JWT token is empty");
}

// A user name and password in the API URL, and the values of its query, reach the call but not the journal;
// the rest of the record stays.
TEST_F(EnrollmentBus, TheUserinfoAndQueryValuesOfAnApiUrlOverrideAreNotLogged) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://enroll-user:s3cr%40t@api.example/base", "https://<redacted>@api.example/base"},
        {"https://s3cr@t@api.example", "https://<redacted>@api.example"},
        {"https://api.example:8443/base", "https://api.example:8443/base"},
        {"https://api.example/base?token=s3cr1&tenant=t1",
         "https://api.example/base?token=<redacted>&tenant=<redacted>"},
        {"https://u:s3cr2@api.example/?token=s3cr3#s3cr4",
         "https://<redacted>@api.example/?token=<redacted>#<redacted>"},
    };
    for (const auto& [url, logged] : cases) {
        auto material = gather({"t", "d", "h", url});
        ASSERT_TRUE(material) << material.error().to_string();
        EXPECT_EQ(material->api_base_url, url);
        EXPECT_EQ(sink->messages().back(), "Using enrollment API URL from configuration override: " + logged);
    }
    for (const auto& line : sink->lines()) {
        EXPECT_EQ(line.message.find("s3cr"), std::string::npos) << line.message;
    }
}

// The first failure ends the gathering: a failed token fetch leaves both files unread.
TEST_F(EnrollmentBus, StopsAtTheFirstFailure) {
    auto no_service = gather({});
    ASSERT_FALSE(no_service);
    EXPECT_EQ(no_service.error().kind(), EnrollmentError::Kind::Jwt);
    EXPECT_FALSE(sink->contains("Reading nymea server UUID from " + (dir / "nymead.conf").string()));

    auto no_nymea = gather({"t", "d", std::nullopt, std::nullopt});
    ASSERT_FALSE(no_nymea);
    EXPECT_EQ(no_nymea.error().to_string(), "Device info error: Failed to read file " +
                                                (dir / "nymead.conf").string() +
                                                ": No such file or directory (os error 2)");
    EXPECT_FALSE(sink->contains("Deriving enrollment API URL from Mender config at " +
                                (dir / "mender.conf").string()));
}

}  // namespace
}  // namespace enrollment_bus_test
}  // namespace vandrel::daemon::enrollment
