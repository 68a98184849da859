#include "transcribe/models.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "net/curl_error.h"
#include "net/http.h"
#include "net/transfer.h"
#include "state/app.h"
#include "transcribe/local_inference.h"
#include "transcribe/vad.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/os_error.h"

namespace orvane::transcribe {
namespace fs = std::filesystem;
namespace {

// Every ggml file, the whisper model and the Silero VAD file alike, starts with the
// 32-bit magic 0x67676d6c ("ggml") in little-endian order.
constexpr std::array<unsigned char, 4> kGgmlMagic = {0x6c, 0x6d, 0x67, 0x67};

// The state of one download while libcurl delivers the body.
struct Transfer {
  CURL* easy = nullptr;
  fs::path partial;
  int fd = -1;
  std::uint64_t bytes = 0;
  std::array<unsigned char, 4> head{};
  std::stop_token stop;
  // Why the write callback ended the transfer, when it did.
  bool bad_status = false;
  std::optional<std::string> create_error;
  std::optional<std::string> write_error;

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  static std::size_t write(char* data, std::size_t size, std::size_t n, void* self) {
    return static_cast<Transfer*>(self)->take(data, size * n);
  }

  std::size_t take(const char* data, std::size_t count) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status <= 399) return count;  // the body of a redirect is not the file
    if (status < 200 || status > 299) {
      bad_status = true;
      return 0;
    }
    if (fd < 0) {
      // Created only once a 2xx answer delivers its body (an existing one is emptied).
      fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        create_error = util::os_error_text(errno);
        return 0;
      }
    }
    if (!util::write_all(fd, data, count)) {
      write_error = util::os_error_text(errno);
      return 0;
    }
    for (std::size_t i = 0; i < count && bytes + i < head.size(); ++i) head[bytes + i] = static_cast<unsigned char>(data[i]);
    bytes += count;
    return count;
  }
};

std::expected<void, std::string> fetch_and_check(const std::string& url, const fs::path& dest,
                                                 ModelCheck check, const DownloadOptions& options,
                                                 Transfer& t) {
  net::init_curl();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(std::string("Download request failed: builder error: out of memory"));
  struct Cleanup {
    CURL* easy;
    ~Cleanup() { curl_easy_cleanup(easy); }
  } cleanup{easy};
  t.easy = easy;

  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));

  const CURLcode code = net::perform_transfer(easy, t.stop);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const auto http_failure = [&] {
    return std::unexpected("Download failed with HTTP " + net::status_line(static_cast<int>(status)));
  };
  if (code != CURLE_OK) {
    if (t.bad_status) return http_failure();
    if (t.create_error) return std::unexpected("Failed to create partial file: " + *t.create_error);
    if (t.write_error) return std::unexpected("File write error: " + *t.write_error);
    if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("Download stream error: cancelled"));
    const net::Failure failure{code == CURLE_OPERATION_TIMEDOUT ? net::FailureKind::timeout
                                                                : (status != 0 ? net::FailureKind::body
                                                                               : net::FailureKind::send),
                               net::curl_failure_text(error, code)};
    if (status == 0) return std::unexpected("Download request failed: " + failure.text());
    return std::unexpected("Download stream error: " + failure.text());
  }
  if (status < 200 || status > 299) return http_failure();
  if (t.fd < 0) {
    // A 2xx answer without a body: the file is created empty (and then fails its check).
    t.fd = ::open(t.partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t.fd < 0) return std::unexpected("Failed to create partial file: " + util::os_error_text(errno));
  }
  if (::fsync(t.fd) != 0) return std::unexpected("File flush error: " + util::os_error_text(errno));
  const int fd = std::exchange(t.fd, -1);
  if (::close(fd) != 0) return std::unexpected("File flush error: " + util::os_error_text(errno));

  // What a 2xx answer delivered becomes the model only when it is one: an error page, a
  // cut-off body or another file must never be put in place of the model.
  if (t.bytes < kGgmlMagic.size() || t.head != kGgmlMagic) {
    return std::unexpected("Downloaded file is not a ggml model (" + std::to_string(t.bytes) + " bytes)");
  }
  // The whole file is checked as the program will load it: a file that passes its magic
  // but not the loader's expectations would fail every later local run.
  if (check != nullptr) {
    if (auto ok = check(t.partial); !ok) return std::unexpected("Downloaded file is not a usable model: " + ok.error());
  }
  if (::rename(t.partial.c_str(), dest.c_str()) != 0) {
    return std::unexpected("Failed to finalize model file: " + util::os_error_text(errno));
  }
  // Flush the folder too, so the rename survives a power loss.
  if (const int dir = ::open(dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

fs::path models_dir(const fs::path& app_data_dir) { return app_data_dir / kModelsFolder; }
fs::path whisper_model_path(const fs::path& app_data_dir) { return models_dir(app_data_dir) / kWhisperModelFile; }
fs::path vad_model_path(const fs::path& app_data_dir) { return models_dir(app_data_dir) / kVadModelFile; }

bool model_present(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool whisper_model_present(const fs::path& app_data_dir) { return model_present(whisper_model_path(app_data_dir)); }
bool vad_model_present(const fs::path& app_data_dir) { return model_present(vad_model_path(app_data_dir)); }

std::expected<void, std::string> download_model_file(const std::string& url, const fs::path& dest, ModelCheck check,
                                                     const DownloadOptions& options) {
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return std::unexpected("Failed to create models dir: " + ec.message());

  fs::path partial = dest;
  partial.replace_extension("partial");
  ::unlink(partial.c_str());  // left by an earlier run that was killed; a failure is ignored

  Transfer transfer;
  transfer.partial = partial;
  transfer.stop = options.stop;
  auto done = fetch_and_check(url, dest, check, options, transfer);
  if (!done) {
    // Nothing of a failed download stays: the next attempt starts from scratch anyway.
    if (transfer.fd >= 0) {
      ::close(transfer.fd);
      transfer.fd = -1;
    }
    ::unlink(partial.c_str());
  }
  return done;
}

std::mutex& model_download_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<void, std::string> ensure_models(const fs::path& app_data_dir, const net::ServiceAddresses& addresses,
                                               const DownloadOptions& options) {
  const struct {
    fs::path path;
    const std::string& url;
    ModelCheck check;
    const char* failure;
  } models[] = {
      {whisper_model_path(app_data_dir), addresses.whisper_model_url, &check_whisper_model_file, "Model download failed: "},
      {vad_model_path(app_data_dir), addresses.vad_model_url, &check_vad_model_file, "VAD model download failed: "},
  };
  std::lock_guard lock(model_download_lock());
  for (const auto& model : models) {
    if (model_present(model.path)) {
      // A damaged file would fail every local run and never be fetched again.
      auto ok = model.check(model.path);
      if (ok) continue;
      util::log_line("[model] " + model.path.filename().string() + " failed its check (" + ok.error() +
                     "); downloading it again");
    }
    auto done = download_model_file(model.url, model.path, model.check, options);
    if (!done) return std::unexpected(model.failure + done.error());
  }
  return {};
}

std::expected<void, std::string> ensure_models(state::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("no app_data_dir: " + dir.error());
  return ensure_models(*dir, app.addresses, DownloadOptions{.stop = app.runtime.stop_token()});
}

}  // namespace orvane::transcribe
