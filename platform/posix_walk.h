#pragma once
// What the POSIX sources share about links: opening a name without
// following a link the run may not follow.

#include <string>

namespace platform {

// Opens name (relative to dirfd, or AT_FDCWD) with flags. A link in its
// place is followed only when the user running made it or whoever made it
// owns what it leads to; otherwise -1, with refusal saying why ("not
// followed: ..."). Any other failure gives -1 with errno and refusal empty.
// followed, when given, tells whether a link was followed.
int OpenAsLinksAllow(int dirfd, const char* name, int flags, std::string& refusal, bool* followed = nullptr);

// The same for a whole path: every link on the way is followed only as the
// rule allows.
int OpenPathAsLinksAllow(const std::string& path, int flags, std::string& refusal);

}  // namespace platform
