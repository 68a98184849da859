/*
 * Turns a Request into one blocking libcurl transfer and its outcome into a Response or a Failure,
 * and builds the encoded strings that go into addresses and form bodies. Client::send gives each
 * call its own easy and multi handle, while append_body and collect_header fill the body and the
 * Head as data arrives. Once perform_cancellable returns, the result code, the status and
 * Head::complete together decide whether the caller gets an answer, an answer with body_failure,
 * or a Failure. Calls on one Client use its Shared handle, and every send also watches the
 * process-wide stop source behind cancel_all_requests.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "net/curl_error.h"

namespace orvane::net {
namespace {

// libcurl takes any count other than size * n as a write error and breaks off the transfer, so the
// full length is returned. The block is appended, not assigned, because one body may arrive in
// many blocks.
std::size_t append_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// `status_seen`: some status line arrived (perhaps a redirect's); `answered`: the final
// answer's head arrived whole.
FailureKind kind_of(CURLcode code, bool status_seen, bool answered) {
  // `answered` moves the same code to another kind: a time-out is body_timeout once the final head
  // is whole and timeout before that, and a lost connection is body or send in the same way. An
  // unsupported scheme after a status line comes from a redirect's target, since the request's own
  // address is refused before anything is sent.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return answered ? FailureKind::body_timeout : FailureKind::timeout;
    case CURLE_ABORTED_BY_CALLBACK: return FailureKind::cancelled;
    case CURLE_TOO_MANY_REDIRECTS: return FailureKind::redirect;
    case CURLE_UNSUPPORTED_PROTOCOL: return status_seen ? FailureKind::redirect : FailureKind::builder;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY: return FailureKind::builder;
    default: return answered ? FailureKind::body : FailureKind::send;
  }
}

bool header_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The head of the latest answer: its header fields, and whether its blank closing line
// has arrived.
struct Head {
  std::vector<Header> fields;
  bool complete = false;
};

// Collects the header fields of the answer; a new status line (a redirect's target, or a
// final answer after "100 Continue") starts the list afresh.
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* head = static_cast<Head*>(user);
  std::vector<Header>* headers = &head->fields;
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // Resetting both keeps a redirect's fields, such as its Location, out of the final answer, and
    // keeps its finished head from counting as the final one when the next answer breaks off
    // halfway through its own.
    headers->clear();
    head->complete = false;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    head->complete = true;
    return size * n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  // "Location:  /a\r\n" splits into the name "Location" and the value "  /a\r\n", which the
  // trimming reduces to "/a". An all-blank value ends up empty and the field is kept.
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && header_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && header_space(value.back())) value.remove_suffix(1);
  headers->push_back({std::string(name), std::string(value)});
  return size * n;
}

// Set by cancel_all_requests().
std::stop_source& all_requests() {
  static std::stop_source source;
  return source;
}

// Runs the transfer through a multi handle whose wait either token can wake, so a
// cancelled request ends at once instead of at libcurl's next progress tick.
CURLcode perform_cancellable(CURL* easy, const std::stop_token& cancel, const std::stop_token& all) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  struct MultiCleanup {
    CURLM* multi;
    CURL* easy;
    ~MultiCleanup() {
      curl_multi_remove_handle(multi, easy);
      curl_multi_cleanup(multi);
    }
  };
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  // Declared before the two callbacks and therefore destroyed after them: a stop_callback's
  // destructor waits for a wakeup running on another thread, so none can reach a multi handle
  // already freed. The easy handle is detached here, before send() cleans it up.
  MultiCleanup cleanup{multi, easy};
  std::stop_callback wake(cancel, [multi] { curl_multi_wakeup(multi); });
  std::stop_callback wake_all(all, [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (cancel.stop_requested() || all.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    if (running == 0) break;
    // A wakeup that comes between the stop check and this call is not lost, since it makes the
    // next poll return at once. 1000 ms is only the longest wait: socket activity and libcurl's
    // own timers end it sooner.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  }
  int queued = 0;
  // curl_multi_perform reports only trouble with the multi handle; the transfer's own result,
  // time-outs included, is in its CURLMSG_DONE message. It is read before the cleanup, which
  // removes the easy handle and invalidates the message.
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
  }
  return CURLE_OK;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so `list` is
    // replaced only on success and the destructor still frees what was added.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

// The connection cache, DNS cache and TLS sessions that every request of one client
// shares. libcurl asks for a lock per kind of shared data.
struct Client::Shared {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    handle = curl_share_init();
    if (handle == nullptr) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// curl_global_init is not safe to race with other libcurl calls; do it once, first.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void cancel_all_requests() { all_requests().request_stop(); }

Client::Client(ClientOptions options) : options_(options) {
  // Must precede Shared, whose constructor already calls libcurl.
  init_curl();
  shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

std::expected<Response, Failure> Client::send(const Request& request) const {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(Failure{FailureKind::builder, "out of memory"});
  struct Cleanup {
    CURL* easy;
    ~Cleanup() { curl_easy_cleanup(easy); }
  } cleanup{easy};

  char error[CURL_ERROR_SIZE] = {};
  Response response;
  Head head;
  HeaderList headers;
  bool built = true;
  for (const Header& h : request.headers) built &= headers.add(h.name + ": " + h.value);
  // libcurl would add "Expect: 100-continue" to large bodies and its own form content
  // type to every body; neither is ours to send.
  built &= headers.add("Expect:");
  bool typed = false;
  for (const Header& h : request.headers) typed |= curl_strequal(h.name.c_str(), "content-type") != 0;
  // A content type given by the caller, in any case, is kept. Otherwise the name with nothing
  // after its colon tells libcurl to leave the field out.
  if (!typed) built &= headers.add("Content-Type:");
  if (!built) return std::unexpected(Failure{FailureKind::builder, "out of memory"});

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.max_idle.count()));
  if (options_.request_timeout) {
    // libcurl reads 0 as no limit, so a zero duration has the same effect as an unset one.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout->count()));
  }
  // The multi handle lasts for a single request, so connections outlive it only through this
  // share; without a share handle the request still runs, on a connection of its own.
  if (shared_->handle != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, shared_->handle);

  if (request.body) {
    // The explicit size lets a body hold NUL bytes. libcurl does not copy POSTFIELDS, so the
    // Request has to stay alive and unchanged until the transfer ends, which the blocking call
    // covers.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST") {
    // A POST without a body still says so: Content-Length 0.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = perform_cancellable(easy, request.cancel, all_requests().get_token());
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  // Moved before the redirect test below, which looks for Location in response.headers. The move
  // leaves head.complete untouched.
  response.headers = std::move(head.fields);
  if (code != CURLE_OK) {
    std::string detail = curl_failure_text(error, code);
    // The final answer's head came whole and only its body failed: the status is the
    // answer, and the body that could not be read counts as empty. An interim head
    // ("100 Continue") or a redirect's is no answer (what followed it failed), and a
    // cancelled request gives up whatever came.
    const bool hop = response.status >= 300 && response.status <= 399 && response.header("Location").has_value();
    // A 200 whose body times out is answered and comes back as a Response with body_timeout. A 302
    // with Location whose target refuses the connection is not, and becomes a send failure
    // carrying status 302. A 304 without Location counts as final.
    const bool answered = head.complete && response.status >= 200 && !hop;
    Failure failure{kind_of(code, status != 0, answered), std::move(detail), response.status};
    if (answered && code != CURLE_ABORTED_BY_CALLBACK) {
      response.body.clear();
      response.body_failure = std::move(failure);
      return response;
    }
    return std::unexpected(std::move(failure));
  }
  return response;
}

std::string_view Failure::kind_text() const {
  switch (kind) {
    case FailureKind::send: return "error sending request";
    case FailureKind::timeout: return "operation timed out";
    case FailureKind::body:
    case FailureKind::body_timeout: return "request or response body error";
    case FailureKind::cancelled: return kCancelledText;
    case FailureKind::redirect: return "error following redirect";
    case FailureKind::builder: return "builder error";
  }
  return "error sending request";
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    // The sizes are compared first because curl_strnequal looks at only that many characters:
    // without this, "Content" would match "Content-Type". The returned view points into this
    // Response and is valid only while its headers live unchanged.
    if (h.name.size() == name.size() && curl_strnequal(h.name.c_str(), std::string(name).c_str(), name.size()) != 0)
      return h.value;
  }
  return std::nullopt;
}

std::string Failure::text() const {
  std::string out(kind_text());
  if (!detail.empty()) out += ": " + detail;
  return out;
}

// The static holds a reference of its own, so the client and its pooled connections outlast
// callers that drop theirs.
std::shared_ptr<Client> shared_http_client() {
  // A function-local static: built once even when several threads ask first.
  static const std::shared_ptr<Client> client = std::make_shared<Client>(
      ClientOptions{.request_timeout = std::chrono::seconds(60), .max_idle = std::chrono::seconds(90)});
  return client;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_line(int status) {
  const std::string_view reason = reason_phrase(status);
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // 0xC3 gives "%C3": the high half, 12, picks 'C' and the low half, 3, picks '3'. The unsigned
  // parameter keeps the shift from producing a negative index for bytes above 0x7F.
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // A blank becomes "+", so a literal "+" has to be escaped as "%2B" to stay distinct. "~" is
    // escaped here as "%7E", although percent_encode leaves it.
    if (c == ' ') out += '+';
    else if (unreserved(c) && c != '~') out += static_cast<char>(c);
    else append_escaped(out, c);
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) out += static_cast<char>(c);
    else append_escaped(out, c);
  }
  return out;
}

std::string path_segment(std::string_view id) {
  // The dot names need their own cases because percent_encode leaves dots alone. "a/b" becomes
  // "a%2Fb" and so stays one segment; an empty identifier gives an empty one.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return percent_encode(id);
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Every field adds at least "=", so `out` is empty only before the first one, even when that
    // field's name and value are empty. {"a b", "1&2"} and {"c", ""} give "a+b=1%262&c=".
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

}  // namespace orvane::net
