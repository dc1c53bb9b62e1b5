// The enrollment call against the HTTPS enrollment peer under a throw-away certificate authority: the request
// as the server sees it, replies on the wire, time limits, cancellation and refused inputs.

#include "enroll_peer.hpp"
#include "enrollment/api/client.hpp"
#include "frame_test_support.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <string>

namespace vandrel::daemon::enrollment {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using vandrel::testing::EnrollAnswer;
using vandrel::testing::EnrollPeer;
using Result = boost::system::result<EnrollResponse, EnrollApiError>;

constexpr std::string_view kJwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJkZXYifQ.c2ln";
constexpr std::string_view kDevice = "3f1c5e0a-8d7b-4a2e-9c1f-6b5d4e3a2f10";
constexpr std::string_view kHems = "2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d";

class EnrollmentApi : public daemon::testing::LogCapture {
  public:
    void SetUp() override {
        LogCapture::SetUp();
        ca = vandrel::testing::make_test_ca(dir.path());
        ::setenv("SSL_CERT_FILE", ca.ca_certificate.c_str(), 1);
    }

    Result enroll(const std::string& base_url, HttpLimits limits = {}, std::string jwt = std::string(kJwt)) {
        return daemon::testing::run_in_pool([](std::string base, HttpLimits l, std::string j,
                                               async::CancellationToken t) -> awaitable<Result> {
            EnrollmentApiClient client(std::move(base), l);
            auto result = co_await client.enroll_device(std::move(j), std::string(kDevice),
                                                        std::string(kHems), std::move(t));
            co_return result;
        }(base_url, limits, std::move(jwt), token));
    }

    daemon::testing::TempDir dir;
    vandrel::testing::TestCa ca;
    async::CancellationToken token;
};

std::vector<std::string> field_values(const vandrel::testing::RecordedRequest& request,
                                      std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [field, value] : request.fields) {
        if (boost::iequals(field, name)) {
            values.push_back(value);
        }
    }
    return values;
}

TEST_F(EnrollmentApi, SendsTheRequestAsSpecifiedAndReadsTheCredentials) {
    EnrollPeer peer(ca, {{200, vandrel::testing::enroll_success_body("pw")}});
    // A trailing slash of the base URL stays.
    auto result = enroll(peer.base_url() + "/");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->gateway_uuid, "6f1c2a4e-9d3b-4c5a-8e7f-0a1b2c3d4e5f");
    EXPECT_EQ(result->port, 8883);
    EXPECT_EQ(result->password, "pw");

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "//device/enroll");
    EXPECT_EQ(request.body, R"({"hems_server_uuid":"2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d"})");
    EXPECT_EQ(field_values(request, "Authorization"),
              std::vector<std::string>{"Bearer " + std::string(kJwt)});
    EXPECT_EQ(field_values(request, "x-jwt-device-uuid"), std::vector<std::string>{std::string(kDevice)});
    EXPECT_EQ(field_values(request, "Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(field_values(request, "Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(field_values(request, "Content-Length"), std::vector<std::string>{"59"});
    // The program's own fields come in their order.
    std::vector<std::string> names;
    for (const auto& [field, value] : request.fields) {
        names.push_back(field);
    }
    auto at = [&](std::string_view name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(at("Authorization"), at("x-jwt-device-uuid"));
    EXPECT_LT(at("x-jwt-device-uuid"), at("Content-Type"));

    EXPECT_TRUE(
        sink->contains("Enrolling device 3f1c5e0a-8d7b-4a2e-9c1f-6b5d4e3a2f10 with hems_server_uuid "
                       "2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d"));
    EXPECT_TRUE(sink->contains("Enrollment URL: " + peer.base_url() + "//device/enroll"));
    for (const auto& line : sink->lines()) {
        EXPECT_EQ(line.message.find(kJwt), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("gw-user"), std::string::npos) << line.message;
    }
}

TEST_F(EnrollmentApi, FailureStatusAndCharsetComeThroughTheWire) {
    EnrollPeer peer(ca, {{400, "champ manquant: caf\xe9", "text/plain; charset=iso-8859-1"}});
    auto result = enroll(peer.base_url());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "Bad request - check request body and parameters (400): champ manquant: caf\xc3\xa9");
    EXPECT_TRUE(sink->contains("Enrollment failed with status 400 Bad Request: champ manquant: caf\xc3\xa9"));
}

TEST_F(EnrollmentApi, AServerOutsideTheTrustedRootsIsRefused) {
    ::unsetenv("SSL_CERT_FILE");
    EnrollPeer peer(ca, {{200, vandrel::testing::enroll_success_body()}});
    auto result = enroll(peer.base_url());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), EnrollApiError::Kind::RequestFailed);
    EXPECT_TRUE(peer.requests().empty());
}

// A server that accepts and then says nothing no longer holds the attempt for ever.
TEST_F(EnrollmentApi, SilentServersRunIntoTheTimeLimits) {
    struct Case {
        EnrollAnswer::Silence silence;
        HttpLimits limits;
    };
    const std::vector<Case> cases{
        {EnrollAnswer::Silence::AfterRequest,
         {std::chrono::milliseconds(5000), std::chrono::milliseconds(800)}},
        {EnrollAnswer::Silence::BeforeTls,
         {std::chrono::milliseconds(800), std::chrono::milliseconds(30000)}},
    };
    for (const auto& c : cases) {
        EnrollPeer peer(ca, {{0, {}, {}, {}, c.silence}});
        const auto started = std::chrono::steady_clock::now();
        auto result = enroll(peer.base_url(), c.limits);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), EnrollApiError::Kind::RequestFailed);
        EXPECT_NE(result.error().to_string().find("timed out"), std::string::npos)
            << result.error().to_string();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

TEST_F(EnrollmentApi, CancellationEndsAPendingCallAtOnce) {
    EnrollPeer peer(ca, {EnrollAnswer::never()});
    auto stop = [](EnrollPeer* p, async::CancellationToken t) -> awaitable<void> {
        co_await daemon::testing::eventually([p] { return !p->requests().empty(); }, "the request");
        t.cancel();
    };
    const auto started = std::chrono::steady_clock::now();
    auto result =
        daemon::testing::run_in_pool([](std::string base, async::CancellationToken t, decltype(stop) stopper,
                                        EnrollPeer* p) -> awaitable<Result> {
            auto executor = co_await boost::asio::this_coro::executor;
            boost::asio::co_spawn(executor, stopper(p, t), boost::asio::detached);
            EnrollmentApiClient client(std::move(base));
            auto r =
                co_await client.enroll_device(std::string(kJwt), std::string(kDevice), std::string(kHems), t);
            co_return r;
        }(peer.base_url(), token, stop, &peer));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), EnrollApiError::Kind::RequestFailed);
    EXPECT_EQ(result.error().client_error().kind, HttpClientError::Kind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(EnrollmentApi, InputsThatCannotBeSentFailBeforeAnythingIsSent) {
    EnrollPeer peer(ca, {{200, vandrel::testing::enroll_success_body()}});
    const std::vector<std::pair<std::string, std::string>> cases{
        {peer.base_url(), std::string(kJwt) + "\nInjected: yes"},
        {peer.base_url(), std::string(kJwt) + "\x7f"},
        {"ftp://localhost:" + std::to_string(peer.port()), std::string(kJwt)},
        {"not a url", std::string(kJwt)},
    };
    for (const auto& [base, jwt] : cases) {
        auto result = enroll(base, {}, jwt);
        ASSERT_FALSE(result) << base;
        EXPECT_EQ(result.error().kind(), EnrollApiError::Kind::RequestFailed) << base;
        EXPECT_TRUE(result.error().to_string().starts_with("HTTP request failed: "))
            << result.error().to_string();
        // The refused value itself is not shown: it may be the token.
        EXPECT_EQ(result.error().to_string().find("Injected"), std::string::npos);
    }
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(EnrollmentApi, ABodyOverTheLimitFailsTheAttempt) {
    const std::string huge = "{\"pad\":\"" + std::string(HttpLimits{}.max_body, 'x') + "\"}";
    EnrollPeer peer(ca, {{200, huge}, {500, huge}});
    auto success = enroll(peer.base_url());
    ASSERT_FALSE(success);
    EXPECT_EQ(success.error().to_string(),
              "Failed to parse response: response body larger than 1048576 bytes");
    auto failure = enroll(peer.base_url());
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().to_string(), "HTTP status 500: Unknown error");
}

}  // namespace
}  // namespace vandrel::daemon::enrollment
