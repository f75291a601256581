#pragma once
// Whom a child runs as: another user's identity, looked up before the
// start, for the spawn layer (SpawnOptions::run_as) and the program's judge
// (judge_start: the way as that user sees it).

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/process/errors.h"

namespace vesk::platform::process {

// Another user's identity for the child, all looked up before the start.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  // The supplementary groups (the user's groups from the group database).
  std::vector<gid_t> groups;
};

// The identity `user` names: a user name (its uid, primary group and the
// groups the group database gives it), or "<uid>:<gid>" in decimal (no
// supplementary groups). ProcessErrc::Identity when there is no such user
// ("user vesk-x does not exist"), when it is root, by uid or group ("user
// root is root"), or when the databases cannot be read ("user vesk-x
// cannot be looked up: <system text>").
Result<RunAs> lookup_user(std::string_view user);

// The login shell of the account of `uid`: its shell when /etc/shells
// lists it (an empty one is /bin/sh); absent for an account without one
// (nologin, false) and for a uid with no account.
std::optional<std::string> login_shell(uid_t uid);

}  // namespace vesk::platform::process
