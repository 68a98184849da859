// The two model files local transcription needs and that the program does not carry:
// where they live, whether they are there, and their download from the model host.
//
// A download is written to "<name>.partial" beside the final file and only renamed onto
// the final name once the whole body is on disk and has passed its check (the ggml magic,
// then the same check the model's loader makes), so a reader never finds a half-written
// or wrong file under the final name. A failed download leaves no partial file behind,
// and a present file that fails its check is downloaded again.
//
// None of this is needed for the cloud path: a recording whose models could not be
// fetched stays transcribable (the job plans fixed chunks without the voice-activity model
// and only a chunk that falls back to local inference needs the whisper model).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/service_addresses.h"

namespace orvane::state {
struct App;
}

namespace orvane::transcribe {

inline constexpr std::string_view kModelsFolder = "models";
inline constexpr std::string_view kWhisperModelFile = "ggml-small.en-q5_1.bin";
inline constexpr std::string_view kVadModelFile = "ggml-silero-v5.1.2.bin";

// `app_data_dir`/models; not created here.
std::filesystem::path models_dir(const std::filesystem::path& app_data_dir);
std::filesystem::path whisper_model_path(const std::filesystem::path& app_data_dir);
std::filesystem::path vad_model_path(const std::filesystem::path& app_data_dir);

// Whether anything exists at `path` (its metadata can be read); any error counts as absent.
bool model_present(const std::filesystem::path& path);
bool whisper_model_present(const std::filesystem::path& app_data_dir);
bool vad_model_present(const std::filesystem::path& app_data_dir);

struct DownloadOptions {
  // A transfer that moves no byte for this long fails instead of holding the download
  // lock (and a waiting stop) for good. There is no limit on the whole download.
  std::chrono::seconds stall_limit{60};
  // Ends a running download (shutdown); it then fails with "Download stream error: cancelled".
  std::stop_token stop{};
};

// Whether the file at a path is a model its loader can use; the error says what is wrong.
using ModelCheck = std::expected<void, std::string> (*)(const std::filesystem::path&);

// Fetches `url` into `dest` through "<dest stem>.partial" and a rename. The body goes to
// disk piece by piece. Before the rename the file must start with the ggml magic and pass
// `check` (when given); a file that fails is removed and reported.
// Errors: "Failed to create models dir: ", "Download request failed: ", "Download failed
// with HTTP <status>", "Failed to create partial file: ", "Download stream error: ", "File
// write error: ", "File flush error: ", "Downloaded file is not a ggml model (...)",
// "Downloaded file is not a usable model: ...", "Failed to finalize model file: ".
// Not safe to run twice at once for one `dest`: call it under model_download_lock().
std::expected<void, std::string> download_model_file(const std::string& url, const std::filesystem::path& dest,
                                                     ModelCheck check = nullptr, const DownloadOptions& options = {});

// The process-wide lock held across the whole check and download of both model files
// (MODEL_DOWNLOAD_LOCK). It guards no data; only the start-up model task, the model task
// of each meeting start and the stop routine take it.
std::mutex& model_download_lock();

// Under the lock: downloads the whisper model when absent or when the file there fails
// check_whisper_model_file (logged), then the voice-activity model likewise with
// check_vad_model_file. A whisper failure ends the call with "Model download failed: {e}"
// (the voice-activity model is not looked at), a voice-activity failure with "VAD model
// download failed: {e}". Presence is tested only once the lock is held.
std::expected<void, std::string> ensure_models(const std::filesystem::path& app_data_dir,
                                               const net::ServiceAddresses& addresses,
                                               const DownloadOptions& options = {});

// The same for the running application: its data folder, its addresses, and the
// runtime's stop token. An unresolvable folder gives "no app_data_dir: {e}".
std::expected<void, std::string> ensure_models(state::App& app);

}  // namespace orvane::transcribe
