/*
 * Turns libpulse's callback interface into calls that return a value or an error text by a
 * deadline. A query starts an operation and hands it to finish(), which runs the main loop; the
 * callbacks fire inside that loop, on the calling thread, and fill an object on the caller's
 * stack. What libpulse passes to a callback lives only as long as the callback, so it is copied
 * into this program's own structs there. The connection comes from connect(), which returns it
 * only once the context is ready.
 */
#include "platform/pulse_connection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/sample.h>
#include <pulse/subscribe.h>
#include <pulse/def.h>

#include <charconv>

namespace orvane::platform {

namespace {

// PA_INVALID_INDEX is libpulse's way to say "no such object"; as a plain number it could be
// mistaken for a real index.
std::optional<std::uint32_t> index_or_none(std::uint32_t index) {
  if (index == PA_INVALID_INDEX) return std::nullopt;
  return index;
}

// libpulse gives null for a text that is not set, and a std::string must not be built from null.
std::string text_or_empty(const char* text) { return text ? std::string(text) : std::string(); }

PulseDeviceInfo device_from(std::uint32_t index, const char* name, const pa_sample_spec& spec) {
  PulseDeviceInfo info;
  info.index = index;
  info.name = text_or_empty(name);
  info.rate = spec.rate;
  info.channels = spec.channels;
  info.format = text_or_empty(pa_sample_format_to_string(spec.format));
  return info;
}

PulseDeviceInfo device_from(const pa_sink_info& sink) {
  auto info = device_from(sink.index, sink.name, sink.sample_spec);
  info.monitor_source = text_or_empty(sink.monitor_source_name);
  return info;
}

PulseDeviceInfo device_from(const pa_source_info& source) {
  auto info = device_from(source.index, source.name, source.sample_spec);
  // A source that is not a monitor, such as a microphone, carries the invalid index here and so
  // ends up with no value.
  info.monitor_of = index_or_none(source.monitor_of_sink);
  return info;
}

// Collects the rows of one listing; an error row (eol < 0) marks the listing failed.
template <class Row>
struct Listing {
  std::vector<Row> rows;
  bool failed = false;
};

// libpulse calls back with `eol` 0 for a row, a positive value once after the last row, and a
// negative one when the request failed. Rows that came before a failure stay in the listing, but
// list() returns the error instead of them.
template <class Row, class Info>
void collect(Listing<Row>* listing, const Info* info, int eol, Row (*convert)(const Info&)) {
  if (eol < 0) {
    listing->failed = true;
    return;
  }
  if (eol > 0 || !info) return;
  listing->rows.push_back(convert(*info));
}

// `pid` and `binary` are taken from the stream's own properties only. When the stream does not
// give them, `client` is the key to the matching row of clients().
PulseStreamInfo stream_from(const pa_source_output_info& out) {
  return {out.index, index_or_none(out.client), out.source, out.corked != 0, proplist_pid(out.proplist),
          proplist_binary(out.proplist), is_peak_detect_stream(out.resample_method, out.proplist)};
}

PulseStreamInfo stream_from(const pa_sink_input_info& in) {
  return {in.index, index_or_none(in.client), in.sink, in.corked != 0, proplist_pid(in.proplist),
          proplist_binary(in.proplist), is_peak_detect_stream(in.resample_method, in.proplist)};
}

PulseClientInfo client_from(const pa_client_info& client) {
  return {client.index, proplist_pid(client.proplist), proplist_binary(client.proplist)};
}

// device_from and stream_from are overloaded, and list() cannot deduce its Row and Info types from
// the address of an overloaded name. These functions give it one plain name for each type.
PulseDeviceInfo sink_row(const pa_sink_info& i) { return device_from(i); }
PulseDeviceInfo source_row(const pa_source_info& i) { return device_from(i); }
PulseStreamInfo output_row(const pa_source_output_info& i) { return stream_from(i); }
PulseStreamInfo input_row(const pa_sink_input_info& i) { return stream_from(i); }
PulseClientInfo client_row(const pa_client_info& i) { return client_from(i); }

// Reduces a listing to its first row, for lookups by name or index. A listing that succeeded
// without rows becomes the "no such entity" error, so a caller never gets a default-made row.
template <class Row>
std::expected<Row, std::string> single(std::expected<std::vector<Row>, std::string> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(std::string(pa_strerror(PA_ERR_NOENTITY)));
  return std::move(rows->front());
}

}  // namespace

std::optional<std::uint32_t> proplist_pid(const pa_proplist* props) {
  if (!props) return std::nullopt;
  const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (!text) return std::nullopt;
  std::string_view view(text);
  std::uint32_t pid = 0;
  auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), pid);
  // The property is text the client program set itself, so it must be a whole number other than 0:
  // "1234" gives 1234, while "1234x", "" and "0" give nothing.
  if (ec != std::errc() || ptr != view.data() + view.size() || view.empty() || pid == 0) {
    return std::nullopt;
  }
  return pid;
}

std::string proplist_binary(const pa_proplist* props) {
  if (!props) return {};
  return text_or_empty(pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_BINARY));
}

bool is_peak_detect_stream(const char* resample_method, const pa_proplist* props) {
  // PulseAudio feeds a peak-detect stream through its "peaks" resampler; PipeWire's
  // PulseAudio service marks such a stream with these two properties instead.
  if (resample_method && std::string_view(resample_method) == "peaks") return true;
  // Without properties the resampler's name alone decides; a null `resample_method` is accepted
  // too.
  if (!props) return false;
  for (const char* key : {"resample.peaks", "stream.monitor"}) {
    const char* value = pa_proplist_gets(props, key);
    if (value && std::string_view(value) == "true") return true;
  }
  return false;
}

std::expected<std::unique_ptr<PulseConnection>, std::string> PulseConnection::connect(
    std::string_view client_name, Deadline deadline) {
  // The pointer owns the connection from here on, so each early return below runs the destructor,
  // which frees whatever was made so far. The constructor is private, which rules out make_unique.
  std::unique_ptr<PulseConnection> conn(new PulseConnection());
  conn->mainloop_ = pa_mainloop_new();
  if (!conn->mainloop_) return std::unexpected(std::string("cannot create the sound server main loop"));
  pa_proplist* props = pa_proplist_new();
  // A string_view need not end in a null character, which the C calls below rely on.
  const std::string name(client_name);
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name.c_str());
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.orvane.app");
  conn->context_ = pa_context_new_with_proplist(pa_mainloop_get_api(conn->mainloop_), name.c_str(), props);
  // The context holds its own copy of the properties, so the list is released here whether or not
  // the context was made.
  pa_proplist_free(props);
  if (!conn->context_) return std::unexpected(std::string("cannot create a sound server context"));
  if (pa_context_connect(conn->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(conn->last_error());
  }
  pa_context* ctx = conn->context_;
  // A refused or broken connection settles the wait as well; if only the ready state counted, such
  // a failure would use up the whole deadline.
  auto settled = [ctx] {
    const auto state = pa_context_get_state(ctx);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  };
  // run_until() also gives false when the loop itself stops. If the context failed in that last
  // turn, settled() is true and the check below reports the connection's own error instead of a
  // timeout.
  if (!conn->run_until(settled, deadline) && !settled()) {
    return std::unexpected(std::string("the sound server did not answer in time"));
  }
  if (pa_context_get_state(ctx) != PA_CONTEXT_READY) return std::unexpected(conn->last_error());
  return conn;
}

// The callbacks go first, because disconnecting changes the context's state and could otherwise
// call into an object being destroyed. The context goes before the loop, since it works through
// the loop's interface.
PulseConnection::~PulseConnection() {
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (mainloop_) pa_mainloop_free(mainloop_);
}

bool PulseConnection::run_once(std::chrono::microseconds max_wait) {
  // A negative timeout would make the poll wait without limit, so a negative `max_wait` is raised
  // to 0, which polls and returns at once.
  if (pa_mainloop_prepare(mainloop_, static_cast<int>(std::max<std::int64_t>(max_wait.count(), 0))) < 0) {
    return false;
  }
  if (pa_mainloop_poll(mainloop_) < 0) return false;
  return pa_mainloop_dispatch(mainloop_) >= 0;
}

// Tests `done` before the clock, so a condition that already holds succeeds even after the
// deadline. A lost connection does not end the wait by itself: a condition that depends on the
// server has to test for that too, as those of connect() and finish() do.
bool PulseConnection::run_until(const std::function<bool()>& done, Deadline deadline) {
  using namespace std::chrono;
  while (!done()) {
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    // An idle loop wakes at least every 50 ms to test `done` again, which serves conditions that
    // no server message announces. With 120 ms left and nothing happening, the waits are about 50,
    // 50 and 20 ms.
    const auto wait = std::min<microseconds>(duration_cast<microseconds>(deadline - now), milliseconds(50));
    if (!run_once(wait)) return false;
  }
  return true;
}

bool PulseConnection::alive() const {
  return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string PulseConnection::last_error() const {
  return pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL);
}

// Takes over the caller's reference to `op`, which must not be used afterwards. A null `op` means
// the request could not be started, and the context's error says why. Success means only that the
// operation ran to its end: a query the server refused also ends that way and reports the refusal
// through its callback, so callers check their result as well.
std::expected<void, std::string> PulseConnection::finish(pa_operation* op, Deadline deadline) {
  if (!op) return std::unexpected(last_error());
  const bool done = run_until(
      [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !alive(); }, deadline);
  const auto state = pa_operation_get_state(op);
  // The callback's data usually lives on the stack of the function that called finish().
  // Cancelling makes sure a late answer cannot write there after that function has returned.
  if (state == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (state == PA_OPERATION_DONE) return {};
  // Still connected but without an answer is a timeout; otherwise the context's own error tells
  // more.
  if (!done && alive()) return std::unexpected(std::string("the sound server did not answer in time"));
  return std::unexpected(last_error());
}

std::expected<void, std::string> PulseConnection::watch_server(Deadline deadline) {
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* user) {
        // The event value packs the kind of object and the kind of change together; the mask keeps
        // the object part, so any change to the server counts.
        if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
          static_cast<PulseConnection*>(user)->server_changed_ = true;
        }
      },
      this);
  // Cleared before the subscription starts, so a change reported while finish() is still running
  // the loop is kept for take_server_change().
  server_changed_ = false;
  return finish(pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr), deadline);
}

std::expected<PulseServerInfo, std::string> PulseConnection::server_info(Deadline deadline) {
  std::optional<PulseServerInfo> out;
  auto cb = [](pa_context*, const pa_server_info* info, void* user) {
    auto* result = static_cast<std::optional<PulseServerInfo>*>(user);
    // A failed request calls back with a null `info`, which leaves `out` empty; the check after
    // finish() turns that into an error.
    if (info) *result = PulseServerInfo{text_or_empty(info->default_sink_name), text_or_empty(info->default_source_name)};
  };
  if (auto done = finish(pa_context_get_server_info(context_, cb, &out), deadline); !done) {
    return std::unexpected(done.error());
  }
  if (!out) return std::unexpected(last_error());
  return *out;
}

namespace {

// Carries the rows and the converter through libpulse's single `void*`. The callback is static
// because a C interface takes a plain function pointer, and being a template it knows which type
// to cast the pointer back to.
template <class Row, class Info>
struct ListCall {
  Listing<Row> listing;
  Row (*convert)(const Info&);
  static void callback(pa_context*, const Info* info, int eol, void* user) {
    auto* self = static_cast<ListCall*>(user);
    collect(&self->listing, info, eol, self->convert);
  }
};

// Runs one listing call: `start(callback, userdata)` begins it on the connection.
template <class Row, class Info, class Start>
std::expected<std::vector<Row>, std::string> list(PulseConnection& conn, Start start,
                                                  Row (*convert)(const Info&), Deadline deadline) {
  // Lives on this stack frame while libpulse holds its address; that holds because finish()
  // returns only once the operation has ended or been cancelled.
  ListCall<Row, Info> call{{}, convert};
  if (auto done = conn.finish(start(&ListCall<Row, Info>::callback, &call), deadline); !done) {
    return std::unexpected(done.error());
  }
  // A refused listing still counts as a finished operation, so the failure shows only here. The
  // error is read before another request on the connection can replace it.
  if (call.listing.failed) return std::unexpected(conn.last_error());
  return std::move(call.listing.rows);
}

}  // namespace

// The lambda only starts the request, while list() supplies the callback and its data. The
// monitors of sinks are in this list as well; `monitor_of` tells them from real inputs.
std::expected<std::vector<PulseDeviceInfo>, std::string> PulseConnection::sources(Deadline deadline) {
  return list(*this, [&](auto cb, void* u) { return pa_context_get_source_info_list(context_, cb, u); },
              &source_row, deadline);
}

// Streams that only meter levels are not filtered out; they come with `peak_detect` set, and the
// caller decides.
std::expected<std::vector<PulseStreamInfo>, std::string> PulseConnection::source_outputs(Deadline deadline) {
  return list(*this, [&](auto cb, void* u) { return pa_context_get_source_output_info_list(context_, cb, u); },
              &output_row, deadline);
}

std::expected<std::vector<PulseStreamInfo>, std::string> PulseConnection::sink_inputs(Deadline deadline) {
  return list(*this, [&](auto cb, void* u) { return pa_context_get_sink_input_info_list(context_, cb, u); },
              &input_row, deadline);
}

std::expected<std::vector<PulseClientInfo>, std::string> PulseConnection::clients(Deadline deadline) {
  return list(*this, [&](auto cb, void* u) { return pa_context_get_client_info_list(context_, cb, u); },
              &client_row, deadline);
}

// An unknown name comes back as an error text, never as an empty row: either the server refuses
// the request, which marks the listing failed, or single() finds no row.
std::expected<PulseDeviceInfo, std::string> PulseConnection::source_info(const std::string& name,
                                                                         Deadline deadline) {
  return single(list(
      *this, [&](auto cb, void* u) { return pa_context_get_source_info_by_name(context_, name.c_str(), cb, u); },
      &source_row, deadline));
}

std::expected<PulseDeviceInfo, std::string> PulseConnection::sink_info(const std::string& name,
                                                                       Deadline deadline) {
  return single(list(
      *this, [&](auto cb, void* u) { return pa_context_get_sink_info_by_name(context_, name.c_str(), cb, u); },
      &sink_row, deadline));
}

std::expected<PulseDeviceInfo, std::string> PulseConnection::sink_info(std::uint32_t index, Deadline deadline) {
  return single(list(
      *this, [&](auto cb, void* u) { return pa_context_get_sink_info_by_index(context_, index, cb, u); },
      &sink_row, deadline));
}

// A stream may end between a listing that showed its index and this call, so an error here can
// simply mean that the playback is over.
std::expected<PulseStreamInfo, std::string> PulseConnection::sink_input(std::uint32_t index, Deadline deadline) {
  return single(list(
      *this, [&](auto cb, void* u) { return pa_context_get_sink_input_info(context_, index, cb, u); },
      &input_row, deadline));
}

}  // namespace orvane::platform
