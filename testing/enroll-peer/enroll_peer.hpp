#pragma once

// The maker's enrollment API as the daemon meets it: an HTTPS server on a free loopback port that records
// every request and answers each with the next scripted answer (status, body, charset, delay), or never.

#include "test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::testing {

struct EnrollAnswer {
    enum class Silence {
        None,          // answer
        AfterRequest,  // read the request, then say nothing until the peer stops
        BeforeTls,     // accept the connection and say nothing, not even the TLS handshake
    };
    unsigned status = 200;
    std::string body;
    // The Content-Type field; empty leaves it out.
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    Silence silence = Silence::None;
    // Read the request, then answer only once `EnrollPeer::release` has been called.
    bool held = false;

    static EnrollAnswer never() { return {0, {}, {}, {}, Silence::AfterRequest}; }
    static EnrollAnswer held_until_released(unsigned status, std::string body) {
        EnrollAnswer answer{status, std::move(body)};
        answer.held = true;
        return answer;
    }
};

struct RecordedRequest {
    std::string method;
    std::string target;
    // In the order they came, names as sent.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
};

class EnrollPeer {
  public:
    // After the script's end its last answer repeats.
    EnrollPeer(const TestCa& ca, std::vector<EnrollAnswer> script);
    EnrollPeer(const EnrollPeer&) = delete;
    EnrollPeer& operator=(const EnrollPeer&) = delete;
    ~EnrollPeer();

    std::uint16_t port() const;
    // "https://localhost:{port}"
    std::string base_url() const;
    std::vector<RecordedRequest> requests() const;
    // Connections accepted so far, answered or not.
    int connections() const;
    // Lets held answers go, now and from then on.
    void release();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// A well-formed success body.
std::string enroll_success_body(std::string_view password = "secret-pass");

}  // namespace vandrel::testing
