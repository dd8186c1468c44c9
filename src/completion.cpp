#include "completion.h"

namespace qc {
namespace {

ParkedResults<ShareJobResult>& registry() {
    static auto* r = new ParkedResults<ShareJobResult>();  // COMPLETION_REGISTRY: lives for the process
    return *r;
}

}  // namespace

bool park_share_result(const ShareJob& job, ShareOutcome outcome, std::string text) {
    ShareJobResult r;
    r.ok = outcome == ShareOutcome::Shared;
    r.text = std::move(text);
    r.job_id = job.job_id;
    r.owner = job.owner;
    r.owner_generation = job.owner_generation;
    return registry().park_and_post(std::move(r), WM_APP_SHARE_DONE);
}

std::uint64_t completion_owner_generation(HWND owner) { return registry().generation(owner); }

std::optional<ShareJobResult> completion_take_result(std::uint64_t result_id, HWND owner) {
    return registry().take(result_id, owner);
}

void completion_forget_owner(HWND owner) { registry().forget_owner(owner); }

std::size_t completion_parked_count() { return registry().size(); }

}  // namespace qc
