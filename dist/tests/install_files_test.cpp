// The install files as a gateway gets them: `cmake --install` places the daemon, its unit, its
// bus policy and its group's sysusers.d entry; systemd accepts the unit; a system bus started
// with the policy lets root own the claiming name and lets root and the members of the daemon's
// group call the claiming method, and nothing more.

#include "child_process.hpp"
#include "private_bus.hpp"
#include "settings/settings_file.hpp"
#include "system_group.hpp"
#include "temp_directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace vandrel::dist {
namespace {

namespace fs = std::filesystem;
using vandrel::testing::PrivateBus;
using vandrel::testing::ProcessOptions;
using vandrel::testing::program_available;
using vandrel::testing::read_file;
using vandrel::testing::run_process;
using vandrel::testing::TempDir;

constexpr uid_t kNobody = 65534;

// The installed location of `full_path` under DESTDIR.
fs::path staged(const fs::path& destdir, const fs::path& full_path) {
    return destdir / full_path.relative_path();
}

class InstallTest : public ::testing::Test {
  protected:
    // One install into a temporary DESTDIR for the whole suite.
    static void SetUpTestSuite() {
        destdir_ = new TempDir;
        install_ = new vandrel::testing::RunResult(
            run_process(ProcessOptions({VANDREL_CMAKE_COMMAND, "--install", VANDREL_BUILD_DIR},
                                       {{"DESTDIR", destdir_->path().string()}})));
    }
    static void TearDownTestSuite() {
        delete install_;
        delete destdir_;
    }
    void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->output; }

    static fs::path binary() { return staged(destdir_->path(), VANDREL_FULL_BINDIR "/vandrel-connector"); }
    static fs::path unit() {
        return staged(destdir_->path(), VANDREL_FULL_UNIT_DIR "/vandrel-connector.service");
    }
    static fs::path policy() {
        return staged(destdir_->path(), VANDREL_FULL_DBUS_POLICY_DIR "/org.pardovella.Claiming.conf");
    }
    static fs::path sysusers() {
        return staged(destdir_->path(), VANDREL_FULL_SYSUSERS_DIR "/vandrel-connector.conf");
    }

    static inline TempDir* destdir_ = nullptr;
    static inline vandrel::testing::RunResult* install_ = nullptr;
};

TEST_F(InstallTest, PlacesTheDaemonItsUnitItsBusPolicyAndItsGroup) {
    EXPECT_EQ(::access(binary().c_str(), X_OK), 0) << binary();
    EXPECT_EQ(read_file(policy()), read_file(VANDREL_DBUS_POLICY_SOURCE)) << policy();
    EXPECT_EQ(read_file(sysusers()), read_file(VANDREL_SYSUSERS_SOURCE)) << sysusers();
    auto text = read_file(unit());
    ASSERT_FALSE(text.empty()) << unit();
    EXPECT_EQ(text.find("@VANDREL_"), std::string::npos) << "a placeholder was left unconfigured";
}

// The loader and the write-back must use one file, the one enrollment creates on a first
// boot: the unit names it on the command line.
TEST_F(InstallTest, UnitRunsTheInstalledDaemonOnTheSystemSettingsFile) {
    auto text = read_file(unit());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, std::regex("\nExecStart=([^\n]*)\n"))) << text;
    EXPECT_EQ(match[1].str(), std::string(VANDREL_FULL_BINDIR "/vandrel-connector --config-path ") +
                                  daemon::SettingsLocations{}.system.string());
    EXPECT_NE(text.find("\nConfigurationDirectory=" +
                        daemon::SettingsLocations{}
                            .system.parent_path()
                            .relative_path()
                            .lexically_relative("etc")
                            .string() +
                        "\n"),
              std::string::npos)
        << "the settings directory must stay writable under ProtectSystem";
    EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos);
    EXPECT_EQ(text.find("Requires="), std::string::npos) << "nymead is wanted, not required";
}

// What the unit's option makes of a first boot, without a file, and of every later start: the
// file enrollment writes is the file the next start reads.
TEST_F(InstallTest, UnitSettingsFileIsReadWhereEnrollmentWritesIt) {
    auto text = read_file(unit());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, std::regex(" --config-path ([^ \n]+)\n"))) << text;
    TempDir root;
    auto config_path = staged(root.path(), match[1].str()).string();

    auto first_boot = daemon::locate_settings_file(config_path);
    EXPECT_FALSE(first_boot.read);
    ASSERT_TRUE(first_boot.write);
    EXPECT_EQ(*first_boot.write, config_path);

    root.write(fs::path(config_path).lexically_relative(root.path()).string(), "POLL_INTERVAL = 60\n");
    auto later = daemon::locate_settings_file(config_path);
    EXPECT_EQ(later.read, fs::path(config_path));
    EXPECT_EQ(later.write, fs::path(config_path));
}

TEST_F(InstallTest, SystemdAcceptsTheUnit) {
    if (!program_available("systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    // systemd checks that the command exists, so the copy it checks starts the staged binary.
    TempDir dir;
    auto text = read_file(unit());
    text = std::regex_replace(text, std::regex("\nExecStart=" VANDREL_FULL_BINDIR),
                              "\nExecStart=" + binary().parent_path().string());
    auto copy = dir.write("vandrel-connector.service", text);
    auto result = run_process(ProcessOptions({"systemd-analyze", "verify", copy.string()}));
    EXPECT_EQ(result.status, 0) << result.output;
    // Unknown settings and bad values are only warned about, naming the unit file.
    EXPECT_EQ(result.output.find("vandrel-connector.service"), std::string::npos) << result.output;
}

// The installed program as the build hardened it: relocations resolved at start and read-only after, stack
// canaries, the C library's checked buffer calls and, on x86, a landing pad at each function entry. (The
// property note that would mark the whole program for IBT and shadow stacks needs every linked part to
// carry it; Debian 12's C start-up files do not, so the linker leaves it out.)
TEST_F(InstallTest, TheInstalledProgramIsHardened) {
    if (!program_available("readelf") || !program_available("objdump")) {
        GTEST_SKIP() << "readelf or objdump is not installed";
    }
    auto run = [](std::vector<std::string> argv) {
        argv.push_back(binary().string());
        auto result = run_process(ProcessOptions(argv));
        EXPECT_EQ(result.status, 0) << argv[1] << ": " << result.output;
        return result.output;
    };
    const auto segments = run({"readelf", "--wide", "--program-headers"});
    const auto dynamic = run({"readelf", "--wide", "--dynamic"});
    const auto symbols = run({"readelf", "--wide", "--dyn-syms"});

    const bool relro = segments.find("GNU_RELRO") != std::string::npos;
    const bool now =
        std::regex_search(dynamic, std::regex(R"(\(FLAGS\)\s+.*BIND_NOW|\(FLAGS_1\)\s+.*\bNOW\b)"));
    // What this build asked for must be there; a build without it (a sanitizer build) may still have some.
    if (VANDREL_EXPECT_RELRO) {
        EXPECT_TRUE(relro && now) << segments << dynamic;
    }

    const bool canary = symbols.find(" __stack_chk_fail") != std::string::npos;
    if (VANDREL_EXPECT_CANARY) {
        EXPECT_TRUE(canary) << symbols;
    }
    // Checked forms of the buffer calls the program makes (__memcpy_chk, __snprintf_chk, ...).
    const bool checked_calls = std::regex_search(symbols, std::regex(R"( (__(?!stack_)\w+_chk)\b)"));
    if (VANDREL_EXPECT_CHECKED_CALLS) {
        EXPECT_TRUE(checked_calls) << symbols;
    }

    const auto entry = run({"objdump", "--disassemble=main", "--no-show-raw-insn"});
    const bool landing_pad = std::regex_search(entry, std::regex(R"(<main>:\n\s*[0-9a-f]+:\s+endbr64)"));
    if (VANDREL_EXPECT_LANDING_PADS) {
        EXPECT_TRUE(landing_pad) << entry;
    }
}

// Each library loaded costs resident memory whether the daemon calls it or not; the maths library, which the
// C++ driver names on every link, is left out.
TEST_F(InstallTest, TheInstalledProgramLoadsNoLibraryItDoesNotCall) {
    if (!VANDREL_EXPECT_LEAN_LINK) {
        GTEST_SKIP() << "this build links every library it is given";
    }
    if (!program_available("readelf")) {
        GTEST_SKIP() << "readelf is not installed";
    }
    const auto result = run_process(ProcessOptions({"readelf", "--wide", "--dynamic", binary().string()}));
    ASSERT_EQ(result.status, 0) << result.output;
    std::vector<std::string> needed;
    const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (auto it = std::sregex_iterator(result.output.begin(), result.output.end(), entry);
         it != std::sregex_iterator(); ++it) {
        needed.push_back((*it)[1].str());
    }
    EXPECT_THAT(needed, ::testing::Contains(::testing::StartsWith("libc.so")));
    EXPECT_THAT(needed, ::testing::Not(::testing::Contains(::testing::StartsWith("libm.so"))))
        << result.output;
}

TEST(BusPolicyTest, BusStartsWithThePolicyAndRefusesABrokenOne) {
    if (!program_available("dbus-daemon")) {
        GTEST_SKIP() << "dbus-daemon is not installed";
    }
    EXPECT_NO_THROW(PrivateBus({VANDREL_DBUS_POLICY_SOURCE}));
    // The same bus refuses a policy cut short, so a start is a real check of the file.
    TempDir dir;
    auto text = read_file(VANDREL_DBUS_POLICY_SOURCE);
    auto broken = dir.write("broken.conf", text.substr(0, text.find("</policy>")));
    EXPECT_THROW(PrivateBus({broken}), std::runtime_error);
}

// Serves the claiming method the way the daemon does, under the daemon's user (root).
class ClaimingResponder {
  public:
    explicit ClaimingResponder(const std::string& address) {
        if (::sd_bus_new(&bus_) < 0 || ::sd_bus_set_address(bus_, address.c_str()) < 0 ||
            ::sd_bus_set_bus_client(bus_, 1) < 0 || ::sd_bus_start(bus_) < 0) {
            return;
        }
        if (::sd_bus_add_object_vtable(bus_, nullptr, "/org/pardovella/Claiming", "org.pardovella.Claiming1",
                                       kVtable, nullptr) < 0) {
            return;
        }
        name_result_ = ::sd_bus_request_name(bus_, "org.pardovella.Claiming", 0);
        thread_ = std::thread([this] {
            while (!stop_) {
                if (::sd_bus_process(bus_, nullptr) > 0) {
                    continue;
                }
                ::sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~ClaimingResponder() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        ::sd_bus_flush_close_unref(bus_);
    }

    // 0 or more when the bus gave the name, else minus the error number.
    int name_result() const { return name_result_; }

  private:
    static int update_challenge(sd_bus_message* call, void*, sd_bus_error*) {
        const char* challenge = nullptr;
        if (int r = ::sd_bus_message_read(call, "s", &challenge); r < 0) {
            return r;
        }
        return ::sd_bus_reply_method_return(call, "s", (std::string("received ") + challenge).c_str());
    }
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("UpdateChallenge", "s", "s", update_challenge, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    int name_result_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct CallCase {
    const char* what;
    const char* path;
    const char* method;
    std::vector<std::string> arguments;
    // Text in dbus-send's output when the bus lets the call through.
    const char* answered;
    bool allowed;
};

constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

const CallCase kCalls[] = {
    {"the claiming method",
     "/org/pardovella/Claiming",
     "org.pardovella.Claiming1.UpdateChallenge",
     {"string:abc-123"},
     "received abc-123",
     true},
    {"introspection",
     "/org/pardovella/Claiming",
     "org.freedesktop.DBus.Introspectable.Introspect",
     {},
     "org.pardovella.Claiming1",
     true},
    {"ping", "/org/pardovella/Claiming", "org.freedesktop.DBus.Peer.Ping", {}, "method return", true},
    {"the claiming method on another object",
     "/org/pardovella/Other",
     "org.pardovella.Claiming1.UpdateChallenge",
     {"string:abc-123"},
     "received abc-123",
     false},
    {"another interface",
     "/org/pardovella/Claiming",
     "org.pardovella.Other1.UpdateChallenge",
     {"string:abc-123"},
     "received abc-123",
     false},
};

// A local program calling the claiming service: as root, or as `nobody` with the supplementary groups
// given.
struct Caller {
    const char* who;
    bool root;
    bool member;
};

const Caller kCallers[] = {
    {"root", true, false},
    {"a member of the daemon's group", false, true},
    {"a user outside the daemon's group", false, false},
};

// The claiming service decides who claims the gateway: the installed policy lets root and the group that
// the installed sysusers.d entry creates hand it a challenge, and refuses every other user.
TEST_F(InstallTest, RootAndTheDaemonsGroupAloneMayCallTheClaimingMethod) {
    if (!program_available("dbus-daemon") || !program_available("dbus-send")) {
        GTEST_SKIP() << "dbus-daemon or dbus-send is not installed";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to own the name as the daemon does and to call as another user";
    }
    // Before the bus starts: the bus resolves the policy's group when it reads the policy.
    const auto group = vandrel::testing::system_group("vandrel-connector", sysusers());
    PrivateBus bus({policy()});
    auto send = [&](const Caller& caller, const char* path, const std::string& destination,
                    const char* method, const std::vector<std::string>& arguments) {
        ProcessOptions options({"dbus-send", "--bus=" + bus.address(), "--print-reply",
                                "--reply-timeout=20000", "--dest=" + destination, path, method});
        if (!caller.root) {
            options.user = kNobody;
            options.group = kNobody;
            options.groups = caller.member ? std::vector<gid_t>{*group} : std::vector<gid_t>{};
        }
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        return run_process(options);
    };

    ClaimingResponder responder(bus.address());
    ASSERT_GE(responder.name_result(), 0) << "root may own org.pardovella.Claiming";

    for (const auto& caller : kCallers) {
        SCOPED_TRACE(caller.who);
        if (caller.member && !group) {
            std::cout << "[ SKIPPED  ] " << caller.who
                      << ": the system has no group vandrel-connector and systemd-sysusers could not create "
                         "it\n";
            continue;
        }
        for (const auto& c : kCalls) {
            SCOPED_TRACE(c.what);
            const bool allowed = c.allowed && (caller.root || caller.member);
            auto result = send(caller, c.path, "org.pardovella.Claiming", c.method, c.arguments);
            EXPECT_NE(result.output.find(allowed ? c.answered : kAccessDenied), std::string::npos)
                << result.output;
        }
        if (!caller.root) {
            auto own =
                send(caller, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "org.freedesktop.DBus.RequestName", {"string:org.pardovella.Claiming", "uint32:0"});
            EXPECT_NE(own.output.find(kAccessDenied), std::string::npos)
                << "only root may own the name: " << own.output;
        }
    }
}

}  // namespace
}  // namespace vandrel::dist
