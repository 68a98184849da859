/*
 * Converts audio between float WAV tracks and Ogg Opus archives, holding each track whole in
 * memory. Archiving reads the WAV, encodes it and syncs the stream under a partial name; a rename
 * and a sync of the directory then publish it, so a commit has to follow a successful encode for
 * the same path. Restoring decodes the archives and writes both WAV files again. Clean-up walks
 * the archive directory and judges files by their last write alone. Calls share no state but the
 * files on disk.
 */
#include "transcribe/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "capture/wav.h"
#include "transcribe/ogg_opus.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/os_error.h"

namespace orvane::transcribe {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSilenceSamples = 1600;  // 0.1 s at 16 kHz

using util::Fd;

// The mode applies only when the file is created; one left by an earlier run is truncated and
// keeps the mode it has. A failure part-way leaves the incomplete file behind, which is why
// callers write under the partial name.
std::expected<void, std::string> write_file_synced(const fs::path& path, std::span<const std::uint8_t> bytes) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.fd < 0) return std::unexpected(util::os_error_text(errno));
  if (!util::write_all(file.fd, bytes.data(), bytes.size())) return std::unexpected(util::os_error_text(errno));
  // The WAV files are deleted once both archives exist, so the archive must be on disk.
  if (::fsync(file.fd) != 0) return std::unexpected(util::os_error_text(errno));
  // close is called by hand because it can still report a write error. release() takes the
  // descriptor out of the Fd first, so the destructor does not close it a second time.
  if (::close(file.release()) != 0) return std::unexpected(util::os_error_text(errno));
  return {};
}

// Syncing a file does not make its name durable; the directory entry made by a rename needs a sync
// of the directory itself. An empty path stands for the current directory, as parent_path() of a
// bare file name is empty.
std::expected<void, std::string> sync_dir(const fs::path& dir) {
  Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0 || ::fsync(d.fd) != 0) return std::unexpected(util::os_error_text(errno));
  return {};
}

}  // namespace

std::expected<std::vector<float>, std::string> read_wav_16k(const fs::path& path, CutShortData cut_short) {
  auto audio = capture::read_wav(path);
  if (!audio) return std::unexpected("WavReader: " + audio.error());
  if (audio->sample_rate != 16000 || audio->channels != 1)
    return std::unexpected("Unexpected WAV spec: " + std::to_string(audio->sample_rate) + "Hz " +
                           std::to_string(audio->channels) + "ch");
  if (!audio->is_float || audio->bits_per_sample != 32)
    return std::unexpected("WAV read: samples are " + std::to_string(audio->bits_per_sample) + "-bit " +
                           (audio->is_float ? "float" : "integer") + ", not 32-bit float");
  // Only callers that pass refuse get this error. By default the samples that survived go on to
  // the check below, so a file cut off before its first sample still fails as empty.
  if (audio->data_bytes_missing > 0 && cut_short == CutShortData::refuse)
    return std::unexpected("WAV read: the data chunk is cut short: " + std::to_string(audio->data_bytes_missing) +
                           " bytes of samples are missing at the end of the file");
  if (audio->samples.empty()) return std::unexpected("WAV is empty");
  return std::move(audio->samples);
}

std::expected<void, std::string> write_wav_16k(const fs::path& path, std::span<const float> samples) {
  auto writer = capture::WavWriter::create(path);
  if (!writer) return std::unexpected("wav create: " + writer.error());
  if (auto ok = writer->write(samples); !ok) return std::unexpected("wav write: " + ok.error());
  if (auto ok = writer->finalize(); !ok) return std::unexpected("wav finalize: " + ok.error());
  return {};
}

fs::path archive_path(const fs::path& folder, std::string_view meeting_id, std::string_view track) {
  std::string name;
  // The 5 covers the underscore and ".ogg": id m1 and track mic give m1_mic.ogg.
  name.reserve(meeting_id.size() + track.size() + 5);
  name.append(meeting_id).append("_").append(track).append(".ogg");
  return folder / "archive" / name;
}

fs::path partial_archive_path(const fs::path& ogg_path) {
  fs::path partial = ogg_path;
  // Only the last extension is replaced, so m1_mic.ogg becomes m1_mic.ogg.partial in the same
  // directory, and the later rename never crosses file systems.
  partial.replace_extension(".ogg.partial");
  return partial;
}

std::expected<void, std::string> encode_archive_partial(const fs::path& wav_path, const fs::path& ogg_path,
                                                        std::stop_token stop) {
  // The lambda frees the samples before the stream is written. Encoding also comes before the
  // directory is created, so an unreadable WAV or a requested stop leaves the disk untouched.
  auto stream = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    auto samples = read_wav_16k(wav_path);
    if (!samples) return std::unexpected(samples.error());
    return encode_ogg_opus(*samples, stop);
  }();
  if (!stream) return std::unexpected(stream.error());

  const fs::path parent = ogg_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("archive dir: " + util::os_error_text(ec.value()));
  }
  if (auto ok = write_file_synced(partial_archive_path(ogg_path), *stream); !ok)
    return std::unexpected("archive write: " + ok.error());
  return {};
}

std::expected<void, std::string> commit_archive(const fs::path& ogg_path) {
  if (::rename(partial_archive_path(ogg_path).c_str(), ogg_path.c_str()) != 0)
    return std::unexpected("archive rename: " + util::os_error_text(errno));
  // When this sync fails the error is returned although the new file already carries the final
  // name.
  if (auto ok = sync_dir(ogg_path.parent_path()); !ok) return std::unexpected("archive rename: " + ok.error());
  return {};
}

std::expected<void, std::string> write_archive(const fs::path& wav_path, const fs::path& ogg_path) {
  if (auto ok = encode_archive_partial(wav_path, ogg_path); !ok) return ok;
  return commit_archive(ogg_path);
}

void cleanup_archives(const fs::path& folder, const runtime::Clock& clock) {
  const fs::path dir = folder / "archive";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;

  // Compared in nanoseconds since the epoch, as stat gives them.
  const std::int64_t cutoff_ns =
      (clock.now_unix_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(kArchiveMaxAge).count()) *
      1'000'000;
  std::size_t removed = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    struct stat st{};
    // lstat looks at the entry itself, so a link is recognised as a link and its target's age
    // plays no part.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    const std::int64_t mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    // With a clock at 1,700,000,000,000 ms the cutoff is 1,697,408,000,000 ms: a file written at
    // exactly that time stays, one written a nanosecond earlier goes. Names are not looked at, so
    // old partial files are removed too.
    if (mtime_ns >= cutoff_ns) continue;
    if (::unlink(path.c_str()) != 0) {
      util::log_line("[archive] cleanup failed for " + path.string() + ": " + util::os_error_text(errno));
      continue;
    }
    ++removed;
  }
  if (removed > 0)
    util::log_line("[archive] cleanup removed " + std::to_string(removed) + " file(s) older than 30 days");
}

void cleanup_archives(const fs::path& folder) {
  const runtime::SystemClock clock;
  cleanup_archives(folder, clock);
}

std::expected<void, std::string> restore_wavs_from_archive(const fs::path& mic_archive, const fs::path& mic_wav,
                                                           const fs::path& sys_archive, const fs::path& sys_wav) {
  {
    // The inner scope frees the microphone samples before the other track is decoded. An error in
    // here returns before the system-audio WAV is touched.
    auto mic = decode_archive(mic_archive);
    if (!mic) return std::unexpected(mic.error());
    if (auto ok = write_wav_16k(mic_wav, *mic); !ok) return std::unexpected(ok.error());
  }
  auto sys = decode_archive(sys_archive);
  // Only a failed decode is replaced by silence; a failed write is an error, and the microphone
  // WAV is already in place by then.
  if (sys) return write_wav_16k(sys_wav, *sys);
  util::log_line("[retranscribe] sys archive decode failed (" + sys.error() + ") \u2014 mic only");
  const std::vector<float> silence(kSilenceSamples, 0.0f);
  return write_wav_16k(sys_wav, silence);
}

}  // namespace orvane::transcribe
