// Start-up recovery of recordings: a meeting left 'recording' by a process that is gone
// (it crashed or was killed) is finished as a stop would finish it, from the audio on
// disk, and handed to transcription; one whose files are gone is finished with no audio.
// Runs before the recovery of transcription jobs, which then takes up the job made here.
//
// A recording whose lock another process holds is still running there: its row and its
// files are left alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "state/app_fwd.h"

namespace orvane::db {
class Pool;
}

namespace orvane::transcribe {

// Whole samples a recording file holds on disk, whatever its header says (the header is
// refreshed only now and then while recording); none when the file is missing.
std::optional<std::uint64_t> recorded_samples(const std::filesystem::path& wav);

// Finishes every stranded recording; each is logged.
void recover_recordings(state::App& app, const std::shared_ptr<db::Pool>& pool);

}  // namespace orvane::transcribe
