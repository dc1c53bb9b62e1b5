#pragma once

// A system group that a bus policy names: dbus-daemon resolves a policy's group when it reads the policy,
// and ignores the policy of a group the system does not have.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vandrel::testing {

// The id of group `name`. A system without it gets it from the sysusers.d file `sysusers`, as installing
// the package does (needs root and systemd-sysusers); none when it cannot be had.
std::optional<gid_t> system_group(const std::string& name, const std::filesystem::path& sysusers);

}  // namespace vandrel::testing
