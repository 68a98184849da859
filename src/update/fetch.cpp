/*
 * Downloads an address into a string or into an open file descriptor. fetch_text and fetch_to_file
 * differ in the function they put into a Sink; both pass it to run, which checks the address, lets
 * libcurl transfer and turns the outcome into an error text. During the transfer on_data counts
 * bytes in the Sink and notes why it stopped, and run looks at those notes before libcurl's own
 * code. Bytes may reach the destination before a failure is known, so the output counts only after
 * success.
 */
#include "update/fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "net/curl_error.h"
#include "net/http.h"
#include "net/transfer.h"
#include "util/fd.h"

namespace orvane::update {
namespace {

// State shared between run and on_data. libcurl holds a plain pointer to it, so it must outlive
// the transfer. `put` returns false when it cannot store a chunk.
struct Sink {
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool write_failed = false;
  std::function<bool(const char*, std::size_t)> put;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Tested before the chunk is stored, so the destination never gets more than the limit. With a
  // limit of 10 and 8 bytes received, 2 more pass, while a chunk of 3 is refused whole.
  if (sink->received + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->received += n;
  if (!sink->put(data, n)) {
    sink->write_failed = true;
    return 0;
  }
  return n;
}

std::expected<void, std::string> run(const std::string& url, const FetchLimits& limits, Sink& sink) {
  if (auto ok = check_address(url, limits.allow_loopback_http); !ok) return std::unexpected(refused(ok.error()));
  net::init_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("cannot start a download");
  CURL* h = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, limits.allow_loopback_http ? "http,https" : "https");
  // A redirect never leads to plain http, also in test runs.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Orvane/" ORVANE_VERSION);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  // Lets libcurl give up early when the server announces too great a length. on_data still has to
  // count, as an answer may announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = net::perform_transfer(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);

  // When on_data stops the transfer, libcurl reports only a write error. The flags are therefore
  // read before the general test of `code`, which would hide the reason.
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(refused("the download is larger than " + std::to_string(limits.max_bytes) + " bytes"));
  }
  if (sink.write_failed) return std::unexpected("cannot write the download to disk");
  // The redirect count tells a refused redirect from an unsupported scheme in the first address.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
    return std::unexpected(refused("redirect refused: only https addresses are followed"));
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) return std::unexpected("too many redirects");
  if (code != CURLE_OK) {
    // libcurl's text may name the host, never the path.
    return std::unexpected("download failed: " + net::curl_error_text(error, code));
  }
  if (status >= 300 && status < 400) {
    return std::unexpected(refused("redirect refused: only https addresses are followed"));
  }
  // libcurl treats an answer such as 404 as a successful transfer here, so the status has to be
  // tested separately. The body of that answer has already gone to the sink.
  if (status != 200) return std::unexpected("the update server answered " + std::to_string(status));
  return {};
}

}  // namespace

std::expected<void, std::string> check_address(std::string_view url, bool allow_loopback_http) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // curl_url_set needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected("not a valid address");
  }
  char* scheme = nullptr;
  char* host = nullptr;
  // The results are not tested: a part that cannot be had leaves its pointer null, becomes an
  // empty string and matches neither rule below.
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  const std::string s = scheme ? scheme : "";
  const std::string hst = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return {};
  // The host is compared as text, so "localhost" and "[::1]" are refused even when loopback is
  // allowed.
  if (s == "http" && allow_loopback_http && hst == "127.0.0.1") return {};
  return std::unexpected("only https addresses are allowed");
}

std::expected<std::string, std::string> fetch_text(const std::string& url, const FetchLimits& limits) {
  std::string body;
  Sink sink{limits.max_bytes, 0, false, false, [&body](const char* d, std::size_t n) {
              body.append(d, n);
              return true;
            }};
  if (auto ok = run(url, limits, sink); !ok) return std::unexpected(ok.error());
  return body;
}

// Writes from the descriptor's current position and leaves it open for the caller. After a failure
// the part already written stays in the file.
std::expected<void, std::string> fetch_to_file(const std::string& url, int fd, const FetchLimits& limits) {
  Sink sink{limits.max_bytes, 0, false, false,
            [fd](const char* d, std::size_t n) { return util::write_all(fd, d, n); }};
  return run(url, limits, sink);
}

}  // namespace orvane::update
