// The enrollment call against the HTTPS enrollment peer under a throw-away certificate authority: the request
// as the server sees it, replies on the wire, time limits, cancellation and refused inputs.

#include "enroll_peer.hpp"
#include "enrollment/api/client.hpp"
#include "enrollment/api/curl_library.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "run_in_pool.hpp"
#include "scoped_variable.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace vandrel::daemon::enrollment {
namespace enrollment_api_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using vandrel::testing::EnrollAnswer;
using vandrel::testing::EnrollPeer;
using vandrel::testing::RecordingSink;
using Result = boost::system::result<EnrollResponse, EnrollApiError>;

constexpr std::string_view kJwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJkZXYifQ.c2ln";
constexpr std::string_view kDevice = "3f1c5e0a-8d7b-4a2e-9c1f-6b5d4e3a2f10";
constexpr std::string_view kHems = "2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d";

class EnrollmentApi : public vandrel::testing::LogCaptureTest {
  public:
    void SetUp() override {
        LogCaptureTest::SetUp();
        ca = vandrel::testing::make_test_ca(dir.path());
        cert_file.emplace("SSL_CERT_FILE", ca.ca_certificate.c_str());
    }

    Result enroll(const std::string& base_url, HttpLimits limits = {}, std::string jwt = std::string(kJwt)) {
        return vandrel::testing::run_in_pool([](std::string base, HttpLimits l, std::string j,
                                                async::CancellationToken t) -> awaitable<Result> {
            EnrollmentApiClient client(std::move(base), l);
            auto result = co_await client.enroll_device(std::move(j), std::string(kDevice),
                                                        std::string(kHems), std::move(t));
            co_return result;
        }(base_url, limits, std::move(jwt), token));
    }

    vandrel::testing::TempDir dir;
    vandrel::testing::TestCa ca;
    std::optional<vandrel::testing::ScopedVariable> cert_file;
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

// The URL keeps a user name and password for the call; its record shows everything else.
TEST_F(EnrollmentApi, TheUserinfoOfTheUrlIsNotLogged) {
    EnrollPeer peer(ca, {{200, vandrel::testing::enroll_success_body()}});
    auto result = enroll("https://enroll-user:s3cret@localhost:" + std::to_string(peer.port()));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(peer.requests().size(), 1U);
    EXPECT_TRUE(sink->contains("Enrollment URL: https://<redacted>@localhost:" + std::to_string(peer.port()) +
                               "/device/enroll"));
    for (const auto& line : sink->lines()) {
        EXPECT_EQ(line.message.find("s3cret"), std::string::npos) << line.message;
    }
}

// "/device/enroll" goes onto the end of the base URL's path, not into its query or after its fragment;
// the query is sent after it, the fragment is not sent at all.
TEST_F(EnrollmentApi, ThePathIsAppendedBeforeTheQueryAndFragmentOfTheBaseUrl) {
    struct Case {
        std::string after_authority;
        std::string target;
        std::string recorded_tail;
    };
    const Case cases[] = {
        {"", "/device/enroll", "/device/enroll"},
        {"/", "//device/enroll", "//device/enroll"},
        {"?token=abc", "/device/enroll?token=abc", "/device/enroll?token=<redacted>"},
        {"?token=abc#x", "/device/enroll?token=abc", "/device/enroll?token=<redacted>#<redacted>"},
        {"#x", "/device/enroll", "/device/enroll#<redacted>"},
        {"/base?token=abc", "/base/device/enroll?token=abc", "/base/device/enroll?token=<redacted>"},
        {"/api/v1/?site=7&token=abc", "/api/v1//device/enroll?site=7&token=abc",
         "/api/v1//device/enroll?site=<redacted>&token=<redacted>"},
    };
    EnrollPeer peer(ca, {{200, vandrel::testing::enroll_success_body()}});
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_authority);
        restart_log();
        auto result = enroll(peer.base_url() + c.after_authority);
        ASSERT_TRUE(result) << result.error().to_string();
        auto requests = peer.requests();
        ASSERT_EQ(requests.size(), ++sent);
        EXPECT_EQ(requests.back().target, c.target);
        EXPECT_TRUE(sink->contains("Enrollment URL: " + peer.base_url() + c.recorded_tail))
            << ::testing::PrintToString(sink->messages());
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

// A stop request ends the call at once while the request has not left. Once it has, the cloud may have
// issued credentials it will not hand out again: the reply is still taken if it comes within the grace.
struct StopCase {
    const char* name;
    EnrollAnswer answer;
    std::chrono::milliseconds grace;
    // Stop once the server has the whole request, else once it has accepted the connection.
    bool after_request;
    // Let a held answer go once the call has said it waits for the reply.
    bool release;
    bool succeeds;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StoppedCall : public EnrollmentApi, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedCall, EndsAtOnceBeforeTheRequestLeftElseTakesTheReplyWithinTheGrace) {
    const auto& c = GetParam();
    EnrollPeer peer(ca, {c.answer});
    HttpLimits limits;
    limits.stop_grace = c.grace;
    const bool after_request = c.after_request;
    const bool release = c.release;
    auto stop = [](EnrollPeer* p, async::CancellationToken t, bool after, bool let_go,
                   RecordingSink* log) -> awaitable<void> {
        co_await vandrel::testing::eventually(
            [p, after] { return after ? !p->requests().empty() : p->connections() > 0; }, "the server");
        t.cancel();
        if (let_go) {
            co_await vandrel::testing::eventually(
                [log] {
                    return log->count(
                               "Stop requested after the enrollment request was sent; waiting up to 20.0s "
                               "for "
                               "the reply") > 0;
                },
                "the call to wait for the reply");
            p->release();
        }
    };
    const auto started = std::chrono::steady_clock::now();
    auto result = vandrel::testing::run_in_pool([](std::string base, HttpLimits l, async::CancellationToken t,
                                                   decltype(stop) stopper, EnrollPeer* p, bool after,
                                                   bool let_go, RecordingSink* log) -> awaitable<Result> {
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, stopper(p, t, after, let_go, log), boost::asio::detached);
        EnrollmentApiClient client(std::move(base), l);
        auto r =
            co_await client.enroll_device(std::string(kJwt), std::string(kDevice), std::string(kHems), t);
        co_return r;
    }(peer.base_url(), limits, token, stop, &peer, after_request, release, sink.get()));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(token.is_cancelled());
    if (c.succeeds) {
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->password, "issued-once");
        EXPECT_EQ(peer.requests().size(), 1U);
        return;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), EnrollApiError::Kind::RequestFailed);
    EXPECT_EQ(result.error().client_error().kind, HttpClientError::Kind::Cancelled);
    EXPECT_LT(elapsed, 5s);
    if (c.after_request) {
        // The grace was waited out.
        EXPECT_GE(elapsed, c.grace);
    } else {
        EXPECT_TRUE(peer.requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedCall,
    ::testing::Values(
        // Name resolution, connection and TLS are abandoned at once, however long the grace.
        StopCase{"BeforeTheRequestLeft", EnrollAnswer{0, {}, {}, {}, EnrollAnswer::Silence::BeforeTls}, 20s,
                 false, false, false},
        StopCase{"ReplyWithinTheGrace",
                 EnrollAnswer::held_until_released(200, vandrel::testing::enroll_success_body("issued-once")),
                 20s, true, true, true},
        StopCase{"NoReplyWithinTheGrace", EnrollAnswer::never(), 300ms, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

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

// libcurl installed after the daemon started is found by the next enrollment attempt, without a restart.
TEST(CurlLoader, TriesAFailedLoadAgainAndKeepsALoadedLibrary) {
    constexpr const char* kAbsent = "libvandrel-absent-curl.so.4";
    CurlLoader loader;
    auto absent = loader.load(kAbsent);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, HttpClientError::Kind::Transport);
    EXPECT_TRUE(absent.error().text.starts_with(std::string("cannot load ") + kAbsent))
        << absent.error().text;

    auto loaded = loader.load(kCurlLibraryFile);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_NE((*loaded)->easy_init, nullptr);
    auto again = loader.load(kAbsent);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, *loaded);
}

}  // namespace
}  // namespace enrollment_api_test
}  // namespace vandrel::daemon::enrollment
