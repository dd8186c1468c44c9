#include "recdone.h"

namespace qc {

Status validate_finalized_video(const fs::path&) { return fail("not implemented yet"); }

}  // namespace qc
