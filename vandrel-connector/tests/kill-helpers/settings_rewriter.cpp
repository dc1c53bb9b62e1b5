// Rewrites a settings file with the credentials write-back again and again, alternating two
// credential sets, until it is killed. Used by the kill test of the write-back.
//
//   settings-rewriter SETTINGS_FILE

#include "alternating_credentials.hpp"
#include "rewrite_loop.hpp"
#include "settings/text.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    using namespace vandrel::daemon;
    if (argc != 2) {
        std::fprintf(stderr, "usage: settings-rewriter SETTINGS_FILE\n");
        return 2;
    }
    const std::string path = argv[1];
    return vandrel::testing::run_rewrite_loop([&]() -> std::string {
        auto content = read_utf8_file(path);
        if (!content) {
            return "cannot read " + path + ": " + content.error().message();
        }
        auto saved = save_enrollment_credentials(path, vandrel::testing::next_credentials(*content));
        return saved ? std::string() : saved.error().to_string();
    });
}
