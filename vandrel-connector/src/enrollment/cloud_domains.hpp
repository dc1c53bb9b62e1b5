#pragma once

// The maker's cloud services that a gateway can belong to, each named by a domain that its Mender server
// URL contains, with the enrollment API that serves it. Tested in this order: the first domain found
// anywhere in the server URL decides.
//
// DEPLOYMENT VALUES: the texts below are reserved example domains (RFC 2606) standing in for the maker's
// test, QA and production services. A deployment replaces them here, and only here, with its own domains and
// the HTTPS base URLs (no path, no trailing slash) of their authentication proxies.

#include <array>
#include <string_view>

namespace vandrel::daemon::enrollment {

struct CloudDomain {
    std::string_view domain;
    std::string_view api_base_url;
};

inline constexpr std::array<CloudDomain, 3> kCloudDomains{{
    // test
    {"test.vandrel-cloud.example", "https://auth-proxy.test.vandrel-cloud.example"},
    // QA
    {"qa.vandrel-cloud.example", "https://auth-proxy.qa.vandrel-cloud.example"},
    // production
    {"vandrel-cloud.example", "https://auth-proxy.vandrel-cloud.example"},
}};

}  // namespace vandrel::daemon::enrollment
