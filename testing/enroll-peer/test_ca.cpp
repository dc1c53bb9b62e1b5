#include "test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vandrel::testing {

namespace {

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("openssl failed: " + command);
    }
}

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

}  // namespace

TestCa make_test_ca(const std::filesystem::path& dir) {
    TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto ca_key = dir / "ca.key";
    const auto request = dir / "server.csr";
    const auto extensions = dir / "server.ext";
    const std::string key_options = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509" + key_options + " -keyout " + quoted(ca_key) + " -out " +
        quoted(ca.ca_certificate) +
        " -days 2 -subj '/CN=vandrel test CA' -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    run("openssl req" + key_options + " -keyout " + quoted(ca.server_key) + " -out " + quoted(request) +
        " -subj '/CN=localhost'");
    std::ofstream(extensions) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                 "extendedKeyUsage=serverAuth\n";
    run("openssl x509 -req -in " + quoted(request) + " -CA " + quoted(ca.ca_certificate) + " -CAkey " +
        quoted(ca_key) + " -CAcreateserial -out " + quoted(ca.server_certificate) + " -days 2 -extfile " +
        quoted(extensions));
    return ca;
}

}  // namespace vandrel::testing
