#include "connector/tls_context.hpp"

#include "file/text_file.hpp"
#include "log/log.hpp"
#include "mqtt_log_targets.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

namespace vandrel::mqtt {

namespace {

struct Loaded {
    std::size_t trusted = 0;
    std::size_t skipped = 0;
};

bool certificate_label(std::string_view label) {
    return label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE";
}

// Each PEM block on its own, so that one that does not parse costs only itself. Blocks of other kinds (keys,
// revocation lists) are not certificates and are passed over. A block whose END line is missing (a bundle cut
// short, or one entry of it) ends where the next block begins: it is skipped, and the reading goes on there.
Loaded add_bundle(X509_STORE* store, std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    Loaded loaded;
    std::size_t at = 0;
    while ((at = text.find(kBegin, at)) != std::string_view::npos) {
        const auto label_start = at + kBegin.size();
        const auto next = text.find(kBegin, label_start);
        const auto label_end = std::min(text.find(kDashes, label_start), next);
        const auto label = text.substr(label_start, label_end - label_start);
        const bool whole_begin_line = label_end != next && label.find('\n') == std::string_view::npos;
        const auto end_marker = fmt::format("-----END {}-----", label);
        const auto end = whole_begin_line ? text.find(end_marker, label_end) : std::string_view::npos;
        if (end == std::string_view::npos || end > next) {
            // A BEGIN line cut short names nothing: what followed it may well have been a certificate.
            loaded.skipped += !whole_begin_line || certificate_label(label) ? 1 : 0;
            at = next;
            continue;
        }
        const auto block = text.substr(at, end + end_marker.size() - at);
        at = end + end_marker.size();
        if (!certificate_label(label)) {
            continue;
        }
        BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
        X509* certificate = bio != nullptr ? PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (certificate != nullptr && X509_STORE_add_cert(store, certificate) == 1) {
            ++loaded.trusted;
        } else {
            ++loaded.skipped;
        }
        X509_free(certificate);
        ERR_clear_error();
    }
    return loaded;
}

bool ip_address(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

boost::system::result<std::shared_ptr<ssl_ctx_st>, MqttConnectorError> make_tls_context(
    const TrustStore& trust, const std::string& host) {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) {
        ERR_clear_error();
        return MqttConnectorError::of(MqttConnectorError::Kind::TlsContext);
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context.get());
    if (trust.ca_file) {
        const auto text = file::read_file(*trust.ca_file);
        if (!text) {
            return MqttConnectorError::platform_certs(fmt::format("cannot read {}", *trust.ca_file));
        }
        const auto loaded = add_bundle(store, *text);
        if (loaded.skipped > 0) {
            log::warn(kConnectorTarget, "{} of {} certificates in {} do not parse; they are not trusted",
                      loaded.skipped, loaded.skipped + loaded.trusted, *trust.ca_file);
        }
    }
    if (trust.ca_dir && X509_STORE_load_path(store, trust.ca_dir->c_str()) != 1) {
        ERR_clear_error();
        return MqttConnectorError::platform_certs(fmt::format("cannot read {}", *trust.ca_dir));
    }

    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION);
    // Idle connections give their buffers back: the link is quiet most of the time.
    SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context.get());
    const int named = ip_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (named != 1) {
        ERR_clear_error();
        return MqttConnectorError::certificate_host(host);
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return context;
}

}  // namespace vandrel::mqtt
