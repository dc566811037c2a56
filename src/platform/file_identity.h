// The host calls for giving a new file the identity of an old one: owner, group, permission bits
// (set-id bits included) and extended attributes, the ACLs among them. Every call reports failure
// by its result and never prints. Only regular files are handled.
#pragma once

#include "platform/platform.h"

namespace platform {

// Makes `to` carry `from`'s owner, group, permission bits and extended attributes, removing any
// attribute `to` has and `from` lacks (such as an ACL inherited from the folder). Call it after
// the last write to `to`: a write clears set-id bits and file capabilities. Fails when any part
// cannot be given (another user's file without the privilege to give it away, a group the process
// is not in, an attribute that may not be set or read); `to` then holds a part of it at most,
// its permission bits never wider than when it was created.
bool give_identity(file from, file to);

}  // namespace platform
