/*
 * Packs the build's service macros, in the order of the struct's fields, into one constant that
 * callers share by reference.
 */
#include "services.h"

#ifndef QC_UPDATE_HOST
#error "QC_UPDATE_HOST and the other service settings come from the build configuration"
#endif

namespace qc {

const ServiceSettings& service_settings() noexcept {
    static constexpr ServiceSettings settings{
        QC_UPDATE_HOST, QC_SHARE_HOST, QC_ANALYTICS_HOST, QC_ANALYTICS_KEY, QC_EXPECTED_SIGNER, QC_UPDATE_RETRY_SECS,
    };
    return settings;
}

}  // namespace qc
