#include "recording_shared.h"

namespace qc {

AudioSource audio_source_from_setting(std::string_view record_audio) noexcept {
    if (record_audio == "system") return AudioSource::System;
    if (record_audio == "mic") return AudioSource::Mic;
    return AudioSource::Off;
}

void RecordingShared::fail(std::string text) {
    {
        std::lock_guard g(lock_);
        error_ = std::move(text);
    }
    stop.store(1);
}

std::optional<std::string> RecordingShared::error() const {
    std::lock_guard g(lock_);
    return error_;
}

}  // namespace qc
