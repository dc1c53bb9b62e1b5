#include "mosquitto_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vandrel::testing {

namespace {

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("test setup command failed: " + command);
    }
}

int connect_once(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::close(fd);
    return rc;
}

}  // namespace

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    socklen_t length = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    return wait_until([port] { return connect_once(port) == 0; }, timeout);
}

// Under TMPDIR when set, so that a caller's temporary directory holds everything.
MosquittoBroker::MosquittoBroker(BrokerOptions options)
    : options_(std::move(options)), scratch_("vandrel-mosquitto"), dir_(scratch_.path().string()) {
    port_ = free_port();
    if (options_.tls) {
        tls_port_ = free_port();
        make_certificates();
    }
    const auto passwords = dir_ + "/passwords";
    std::ofstream(passwords).close();
    for (const auto& [user, password] : options_.users) {
        run("mosquitto_passwd -b '" + passwords + "' '" + user + "' '" + password + "' >/dev/null 2>&1");
    }
    write_config();
}

MosquittoBroker::~MosquittoBroker() {
    // Before the directory goes with `scratch_`.
    kill();
}

void MosquittoBroker::make_certificates() {
    ca_file_ = dir_ + "/ca.pem";
    const auto& d = dir_;
    const auto quiet = " >/dev/null 2>&1";
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=vandrel test CA' -keyout '" + d +
        "/ca.key' -out '" + ca_file_ + "'" + quiet);
    run("openssl req -newkey rsa:2048 -nodes -subj '/CN=" + options_.certificate_host + "' -keyout '" + d +
        "/server.key' -out '" + d + "/server.csr'" + quiet);
    std::ofstream(d + "/server.ext") << "subjectAltName=DNS:" << options_.certificate_host << "\n";
    run("openssl x509 -req -in '" + d + "/server.csr' -CA '" + ca_file_ + "' -CAkey '" + d +
        "/ca.key' -CAcreateserial -days 2 -extfile '" + d + "/server.ext' -out '" + d + "/server.pem'" +
        quiet);
}

void MosquittoBroker::write_config() {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "per_listener_settings false\n"
         << "allow_anonymous false\n"
         << "password_file " << dir_ << "/passwords\n"
         << "persistence false\n"
         // Loopback round trips would otherwise wait on delayed acknowledgements.
         << "set_tcp_nodelay true\n"
         << "log_dest file " << dir_ << "/broker.log\n"
         << "log_type all\n"
         << "listener " << port_ << " 127.0.0.1\n";
    if (options_.tls) {
        conf << "listener " << tls_port_ << " 127.0.0.1\n"
             << "certfile " << dir_ << "/server.pem\n"
             << "keyfile " << dir_ << "/server.key\n";
    }
    if (::geteuid() == 0) {
        // Run as root, mosquitto would otherwise drop to a user that cannot read these files.
        conf << "user root\n";
    }
}

void MosquittoBroker::start() {
    if (running()) {
        return;
    }
    // A port found free may be taken by another test before the broker binds it; a broker that could not
    // bind exits at once, and its first start then tries new ports.
    const int attempts = started_once_ ? 1 : 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) {
            port_ = free_port();
            if (options_.tls) {
                tls_port_ = free_port();
            }
            write_config();
        }
        if (launch()) {
            started_once_ = true;
            return;
        }
    }
    throw std::runtime_error("mosquitto did not start; its log:\n" + log());
}

bool MosquittoBroker::launch() {
    ProcessOptions process({"mosquitto", "-c", dir_ + "/mosquitto.conf"});
    // Its complaints (running as root) belong in its log file, not in the test output.
    process.output = ProcessOptions::Output::Discard;
    process_.emplace(process);
    // A broker that has exited is reaped here and forgotten, so nothing is ever sent to its process id.
    const auto alive = [this] {
        if (process_ && process_->try_wait()) {
            process_.reset();
        }
        return running();
    };
    const bool up = wait_until(
        [&] {
            return !alive() || (connect_once(port_) == 0 && (!options_.tls || connect_once(tls_port_) == 0));
        },
        std::chrono::seconds(20));
    if (up && alive()) {
        return true;
    }
    kill();
    return false;
}

void MosquittoBroker::stop() {
    if (!running()) {
        return;
    }
    process_->kill(SIGTERM);
    // A paused broker sees its SIGTERM only once it runs again.
    process_->kill(SIGCONT);
    process_->wait();
    process_.reset();
}

void MosquittoBroker::kill() {
    if (!running()) {
        return;
    }
    process_->kill(SIGKILL);
    process_->wait();
    process_.reset();
}

void MosquittoBroker::pause() {
    if (running()) {
        process_->kill(SIGSTOP);
    }
}

void MosquittoBroker::resume() {
    if (running()) {
        process_->kill(SIGCONT);
    }
}

std::string MosquittoBroker::log() const {
    std::ifstream in(dir_ + "/broker.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace vandrel::testing
