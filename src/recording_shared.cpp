/*
 * Maps the audio setting to a source and holds what a recording's threads share: a mutex-guarded
 * error, the stop signal and the elapsed time.
 */
#include "recording_shared.h"

namespace qc {

AudioSource audio_source_from_setting(std::string_view record_audio) noexcept {
    if (record_audio == "system") return AudioSource::System;
    if (record_audio == "mic") return AudioSource::Mic;
    return AudioSource::Off;
}

void RecordingShared::fail(Error error) {
    {
        std::lock_guard g(lock_);
        error_ = std::move(error);
    }
    // Raised after the error is stored, so a thread that sees stop can already read it.
    stop.cancel();
}

std::optional<Error> RecordingShared::error() const {
    std::lock_guard g(lock_);
    return error_;
}

std::uint64_t RecordingShared::seconds_recorded(std::int64_t now) const noexcept {
    const std::int64_t from = first_frame_at.load();
    if (from == NO_FRAME_YET || now <= from) return 0;
    return static_cast<std::uint64_t>((now - from) / 10'000'000);
}

}  // namespace qc
