// The settings file is written by hand, by provisioning tools and by the enrollment write-back: loading
// must turn any bytes in it into settings or a configuration error, never a crash or a hang.

#include "configuration.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

// In memory where possible: rewriting a file on ext4 flushes it at every close, which slows the run tenfold.
std::filesystem::path private_path(const char* name) {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    const auto dir = std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
    return dir / (std::to_string(::getpid()) + "-fuzz-" + name);
}

// Removes the two files when the run ends.
struct PrivateFiles {
    std::filesystem::path settings = private_path("Settings.toml");
    std::filesystem::path serial = private_path("serialnumber");

    PrivateFiles() { std::ofstream(serial) << "FUZZ-0001\n"; }
    ~PrivateFiles() {
        std::error_code ignored;
        std::filesystem::remove(settings, ignored);
        std::filesystem::remove(serial, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vandrel::daemon;
    static const PrivateFiles files;
    const auto& settings_path = files.settings;
    const auto& serial_path = files.serial;
    {
        std::ofstream out(settings_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ConfigurationSources sources;
    sources.serial_number_file = serial_path;
    sources.settings.system = settings_path;
    sources.settings.local = settings_path;
    sources.environment = EnvironmentVars{};
    CliArgs args;
    args.config_path = settings_path.string();
    auto loaded = load_configuration(args, sources);
    if (!loaded) {
        (void)loaded.error().to_string();
    }
    return 0;
}
