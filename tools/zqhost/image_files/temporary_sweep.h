// What a render ended at once (a second Ctrl-C, SIGKILL, a power cut) leaves beside its outputs:
// hidden temporaries ".STEM.zqhost-XXXXXX.EXT" and, mid-commit, earlier outputs kept under a
// second name ".STEM.zqhost-XXXXXX.earlier.EXT". A live run holds an flock on each of them; the
// next run into the folder removes those whose lock it can take.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zqhost {

// True for a name zqhost gives a temporary (`earlier` false) or an earlier file's second name.
bool IsTemporaryName(std::string_view name, bool earlier);

// Takes an flock on the file open at `fd` without waiting; false when another holds it.
bool TryLock(int fd);

// Removes every abandoned temporary in `folder`, and every abandoned second name of an earlier
// output that another name still holds. An earlier output held by nothing else is kept, and
// `note` told of it ("an earlier output is kept as '...'").
void SweepAbandoned(const std::string& folder, const std::function<void(const std::string&)>& note);

}  // namespace zqhost
