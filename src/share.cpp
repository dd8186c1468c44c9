#include "share.h"

namespace qc {

// The upload comes with the online services; until then sharing reports that it cannot be done.
Result<std::string> share_file(const fs::path& path) {
    (void)path;
    return fail("sharing is not available in this build");
}

}  // namespace qc
