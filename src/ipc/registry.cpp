/*
 * Turns one named argument of a command call from JSON into a typed C++ value. Each decode
 * overload finds the argument through lookup, checks its JSON type and then writes the result; the
 * overload is picked by the type of the output. Plain outputs are required, while optional ones
 * accept an absent key or a null as no value. A false return comes with an error text that names
 * the key and the command.
 */
#include "ipc/registry.h"

#include <utility>

namespace orvane::ipc {

namespace detail {

namespace {

// "invalid args `key` for command `name`: why". The value itself is never quoted: it may
// be a password or a provider key.
bool fail(const Call& call, const ParamSpec& spec, std::string_view why, std::string& error) {
  // The result is always false, so a decoder can report and leave in one return statement.
  error = "invalid args `";
  error += spec.key;
  error += "` for command `";
  error += call.command;
  error += "`: ";
  error += why;
  return false;
}

bool wrong_type(const Call& call, const ParamSpec& spec, const json::Value& v,
                std::string_view expected, std::string& error) {
  std::string why = "invalid type: ";
  why += json::kind_name(v);
  why += ", expected ";
  why += expected;
  return fail(call, spec, why, error);
}

// Points `out` at the value under the parameter's key, or at nothing when the key is
// absent; fails when the arguments are no object at all.
bool lookup(const Call& call, const ParamSpec& spec, const json::Value*& out, std::string& error) {
  // The pointer set here leads into call.args and is good only as long as those arguments stay
  // unchanged.
  out = nullptr;
  if (!call.args.is_object()) return fail(call, spec, "the arguments are not a JSON object", error);
  const auto& obj = call.args.get_ref<const json::Object&>();
  if (auto it = obj.find(std::string(spec.key)); it != obj.end()) out = &it->second;
  return true;
}

// The reason is wrapped by fail, so both names appear twice: "invalid args `id` for command
// `load`: command load missing required key id".
bool missing(const Call& call, const ParamSpec& spec, std::string& error) {
  std::string why = "command ";
  why += call.command;
  why += " missing required key ";
  why += spec.key;
  return fail(call, spec, why, error);
}

}  // namespace

// A null counts as present here, so it is reported as a wrong type, not as a missing key.
bool decode(const Call& call, const ParamSpec& spec, std::string& out, std::string& error) {
  const json::Value* v;
  if (!lookup(call, spec, v, error)) return false;
  if (!v) return missing(call, spec, error);
  if (!v->is_string()) return wrong_type(call, spec, *v, "a string", error);
  out = v->get_ref<const std::string&>();
  return true;
}

bool decode(const Call& call, const ParamSpec& spec, std::optional<std::string>& out, std::string& error) {
  const json::Value* v;
  if (!lookup(call, spec, v, error)) return false;
  // Clearing first makes sure that no earlier value survives an absent key, a null or a wrong
  // type.
  out.reset();
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return wrong_type(call, spec, *v, "a string", error);
  out = v->get_ref<const std::string&>();
  return true;
}

bool decode(const Call& call, const ParamSpec& spec, std::optional<std::int64_t>& out, std::string& error) {
  const json::Value* v;
  if (!lookup(call, spec, v, error)) return false;
  out.reset();
  if (!v || v->is_null()) return true;
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and those
  // can exceed the signed range.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    // 9223372036854775807 still fits, while 9223372036854775808 is refused; the cast below would
    // turn it negative.
    if (!std::in_range<std::int64_t>(n))
      return fail(call, spec, "invalid value: integer out of range, expected i64", error);
    out = static_cast<std::int64_t>(n);
    return true;
  }
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return true;
  }
  // A fraction or an exponent makes a float in the parser, 5.0 included.
  return wrong_type(call, spec, *v, "i64", error);
}

bool decode(const Call& call, const ParamSpec& spec, std::optional<double>& out, std::string& error) {
  const json::Value* v;
  if (!lookup(call, spec, v, error)) return false;
  out.reset();
  if (!v || v->is_null()) return true;
  // Integers are accepted as well, so 5 becomes 5.0; those beyond 2^53 may be rounded.
  if (!v->is_number()) return wrong_type(call, spec, *v, "f64", error);
  out = v->get<double>();
  return true;
}

bool decode(const Call& call, const ParamSpec& spec, records::TemplateInput& out, std::string& error) {
  const json::Value* v;
  if (!lookup(call, spec, v, error)) return false;
  if (!v) return missing(call, spec, error);
  auto record = json::read<records::TemplateInput>(*v);
  // The record's own reader checks the fields, and its error becomes the reason in the message.
  if (!record) return fail(call, spec, record.error(), error);
  out = std::move(*record);
  return true;
}

bool decode(const Call& call, const ParamSpec& spec, ChannelPtr& out, std::string& error) {
  const json::Value* v;
  if (!lookup(call, spec, v, error)) return false;
  if (!v) return missing(call, spec, error);
  if (!v->is_string()) return wrong_type(call, spec, *v, "a string", error);
  // A channel reference is not secret, so the value is quoted.
  const std::string& text = v->get_ref<const std::string&>();
  // Decoding has two stages with separate errors: the text must have the channel format, and its
  // id must then lead to a channel. `out` should be null on entry, because without a resolver it
  // is not written.
  const std::optional<std::int64_t> id = channel_reference_id(text);
  if (!id) {
    return fail(call, spec,
                "invalid channel value `" + text + "`, expected a string in the `" + std::string(kChannelPrefix) +
                    "ID` format",
                error);
  }
  if (call.resolve_channel) out = call.resolve_channel(*id);
  if (!out) return fail(call, spec, "unknown channel", error);
  return true;
}

}  // namespace detail

}  // namespace orvane::ipc
