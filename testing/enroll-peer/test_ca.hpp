#pragma once

// A throw-away certificate authority made with openssl at test time, and a server certificate it signed for
// "localhost" and 127.0.0.1.

#include <filesystem>

namespace vandrel::testing {

struct TestCa {
    std::filesystem::path ca_certificate;
    std::filesystem::path server_certificate;
    std::filesystem::path server_key;
};

// Writes the files into `dir`; throws when openssl fails.
TestCa make_test_ca(const std::filesystem::path& dir);

}  // namespace vandrel::testing
