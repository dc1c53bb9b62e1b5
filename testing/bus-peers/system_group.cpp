/*
 * Finds a group's id by name. When the group is absent and the process is root with
 * systemd-sysusers on hand, it creates the group from the given sysusers.d file and looks again.
 */
#include "system_group.hpp"

#include "child_process.hpp"

#include <grp.h>
#include <unistd.h>

#include <vector>

namespace vandrel::testing {

namespace {

std::optional<gid_t> group_id(const std::string& name) {
    group entry{};
    group* found = nullptr;
    // A fixed buffer for the entry's strings; a lookup that fails for any reason counts as no
    // group.
    std::vector<char> buffer(16384);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

}  // namespace

std::optional<gid_t> system_group(const std::string& name, const std::filesystem::path& sysusers) {
    if (auto known = group_id(name)) {
        return known;
    }
    if (::geteuid() != 0 || !program_available("systemd-sysusers")) {
        return std::nullopt;
    }
    (void)run_process(ProcessOptions({"systemd-sysusers", std::filesystem::absolute(sysusers).string()}));
    return group_id(name);
}

}  // namespace vandrel::testing
