// Where the online services live and whom the installer must be signed by. These
// are build settings (CMake cache variables), compiled into one small library of
// their own so the tests can link a copy that names the local test service.
#pragma once

#include <cstdint>
#include <string_view>

namespace qc {

struct ServiceSettings {
    std::string_view update_host;     // GET /version.json
    std::string_view share_host;      // POST /v1/share; the only host a share link may name
    std::string_view analytics_host;  // POST /capture/
    std::string_view analytics_key;   // empty: no usage event is ever sent
    std::string_view expected_signer; // simple display name of the installer's signer
    std::uint64_t update_retry_secs;  // first wait before trying a failed update download again
};

[[nodiscard]] const ServiceSettings& service_settings() noexcept;

}  // namespace qc
