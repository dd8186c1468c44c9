// The one-shot capture mode (--once): one capture without the resident.
#pragma once

#include "error.h"

#include <string>
#include <vector>

namespace qc {

// args[0] is "--once"; the flags follow (--window T, --pick N, --overlay, --tweak).
[[nodiscard]] Status run_once_mode(const std::vector<std::string>& args);

}  // namespace qc
