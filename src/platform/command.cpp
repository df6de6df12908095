/*
 * Looks up a request's command in a table of handlers, has the handler run in the mode it was
 * registered with, and turns its result or exception into a Reply for the responder. Handlers read
 * arguments through Args, whose typed readers share two templates that fetch the value, convert it
 * and word the refusal. Dispatched work holds the request by shared pointer and copies the handler
 * and responder, but refers to the application, which must outlive that work. The table has no
 * lock, so registration must not overlap with lookups on other threads.
 */
#include "platform/command.h"

#include <exception>

#include <fmt/format.h>

#include "core/util/error.h"
#include "core/util/outside_text_error.h"
#include "platform/application.h"

namespace obx::platform {

// The error code decides the shape: without one the answer is the bare text, with one it is an
// object. Results returned by handlers pass through here in all three modes.
Reply Reply::from(Result<Json> result) {
  if (result.ok()) return success(std::move(result).value());
  if (result.errorCode().empty()) return failure(Json(result.error()));
  return error(result.errorCode(), result.error());
}

Reply Reply::error(const std::string& code, const std::string& message) {
  // Both keys are present even without a code: an empty code and the message "x" give
  // {"code":null,"message":"x"}.
  return failure(Json{{"code", code.empty() ? Json() : Json(code)}, {"message", message}});
}

namespace {

std::string describeValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // Signed and unsigned numbers share the word "integer" but are read at their own width, so a
      // value above the signed maximum does not print as negative.
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      // Dumping as JSON adds the quotes and escapes inner ones, so the end of the quoted text
      // stays clear.
      return "string " + Json(value.get<std::string>()).dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::binary:
      return "byte array";
    default:
      return "map";
  }
}

}  // namespace

std::string describeMismatch(const Json& found, std::string_view expected) {
  // An integer where an unsigned integer is expected is out of range: a wrong value, not a wrong type.
  const bool outOfRange = found.is_number_integer() && (expected == "u64" || expected == "u16");
  // The JSON library counts unsigned numbers as integers too, so 70000 for "u16" and -1 for "u64"
  // are both an invalid value, while 1.5 is an invalid type. The test compares text, so it depends
  // on the exact names passed by the u64 and port readers.
  return fmt::format("invalid {}: {}, expected {}", outOfRange ? "value" : "type", describeValue(found), expected);
}

// The returned error is not tied to a value type, which lets readers with different Result types
// return it directly.
ErrorText Args::invalid(std::string_view key, const std::string& detail) const {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

// Keeps failure apart from absence: only a bytes payload fails, while a missing key gives an empty
// optional. A key holding null gives a filled optional with a null inside, and the callers decide
// what that means.
Result<std::optional<Json>> Args::lookup(std::string_view key) const {
  if (std::holds_alternative<RawBytes>(*payload_)) {
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    command_, key));
  }
  const Json& object = std::get<Json>(*payload_);
  if (!object.is_object()) return std::optional<Json>();
  auto found = object.find(key);
  if (found == object.end()) return std::optional<Json>();
  return std::optional<Json>(*found);
}

namespace {

std::optional<std::string> asText(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::uint64_t> asU64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A number built from a signed C++ integer is stored as signed even when it is positive, so 7
  // may arrive here. The sign is tested before the conversion, which would turn -1 into
  // 18446744073709551615.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::uint16_t> asPort(const Json& value) {
  auto number = asU64(value);
  // The range is checked before narrowing, since the cast would turn 70000 into 4464. Zero passes.
  if (!number || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

std::optional<bool> asBool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<Json> asList(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  return value;
}

std::optional<Json> asAny(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

}  // namespace

// Null gets no special treatment here: it reaches the converter, and the converters used with this
// template refuse it. A required key set to null is therefore a type error, not a missing key.
template <typename T, typename Convert>
Result<T> Args::read(std::string_view key, std::string_view expected, Convert convert) const {
  auto looked = lookup(key);
  if (!looked) return fail(looked.error());
  if (!looked.value()) return invalid(key, fmt::format("command {} missing required key {}", command_, key));
  const Json& value = *looked.value();
  std::optional<T> converted = convert(value);
  if (!converted) return invalid(key, describeMismatch(value, expected));
  return std::move(*converted);
}

template <typename T, typename Convert>
Result<std::optional<T>> Args::readOptional(std::string_view key, std::string_view expected, Convert convert) const {
  auto looked = lookup(key);
  if (!looked) return fail(looked.error());
  // Absent and null both mean no value, decided before conversion. A present value of the wrong
  // type still fails instead of passing as none.
  if (!looked.value() || looked.value()->is_null()) return std::optional<T>();
  const Json& value = *looked.value();
  std::optional<T> converted = convert(value);
  if (!converted) return invalid(key, describeMismatch(value, expected));
  return std::optional<T>(std::move(*converted));
}

Result<std::string> Args::text(std::string_view key) const {
  return read<std::string>(key, "a string", asText);
}

Result<std::optional<std::string>> Args::optionalText(std::string_view key) const {
  return readOptional<std::string>(key, "a string", asText);
}

Result<std::uint64_t> Args::u64(std::string_view key) const {
  return read<std::uint64_t>(key, "u64", asU64);
}

Result<std::optional<std::uint64_t>> Args::optionalU64(std::string_view key) const {
  return readOptional<std::uint64_t>(key, "u64", asU64);
}

Result<std::optional<std::uint16_t>> Args::optionalPort(std::string_view key) const {
  return readOptional<std::uint16_t>(key, "u16", asPort);
}

Result<bool> Args::boolean(std::string_view key) const {
  return read<bool>(key, "a boolean", asBool);
}

Result<Json> Args::list(std::string_view key) const {
  return read<Json>(key, "a sequence", asList);
}

Result<std::vector<std::string>> Args::textList(std::string_view key) const {
  auto values = list(key);
  // This error is already a full answer text, so it is passed on as it is; going through invalid
  // would add the prefix twice.
  if (!values) return fail(values.error());
  std::vector<std::string> texts;
  for (const Json& value : values.value()) {
    // The first element that is not a string refuses the whole list, and the error names the
    // list's key, not the position. An empty array gives an empty vector.
    if (!value.is_string()) return invalid(key, describeMismatch(value, "a string"));
    texts.push_back(value.get<std::string>());
  }
  return texts;
}

Result<Json> Args::any(std::string_view key) const {
  return read<Json>(key, "any value", asAny);
}

Result<std::optional<Json>> Args::optionalAny(std::string_view key) const {
  // Null is taken as none before asAny runs, so a bytes payload is the one case that fails here.
  return readOptional<Json>(key, "any value", asAny);
}

void CommandTable::add(std::string name, Entry entry) {
  // The modes share one map, so a name can't be both sync and core. Without this check emplace
  // would silently keep the first handler.
  if (entries_.count(name) != 0) throw std::logic_error("command registered twice: " + name);
  entries_.emplace(std::move(name), std::move(entry));
}

void CommandTable::sync(std::string name, SyncHandler handler) {
  add(std::move(name), Entry{Mode::Sync, std::move(handler), {}});
}

void CommandTable::async(std::string name, AsyncHandler handler) {
  add(std::move(name), Entry{Mode::Async, {}, std::move(handler)});
}

void CommandTable::core(std::string name, SyncHandler handler) {
  // Core handlers have the sync signature and use the same field; the mode alone tells dispatch
  // which runner and thread to use.
  add(std::move(name), Entry{Mode::Core, std::move(handler), {}});
}

bool CommandTable::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

std::optional<Mode> CommandTable::mode(std::string_view name) const {
  auto found = entries_.find(name);
  if (found == entries_.end()) return std::nullopt;
  return found->second.mode;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

namespace {

// A handler's exception as its answer: {code, message} when it carries a code, else the text.
Reply thrownReply(const std::exception& error) {
  // The pointer form of the cast gives null for other exception types, which then answer with
  // their plain text, as does an engine error without a code.
  const auto* coded = dynamic_cast<const obx::core::Error*>(&error);
  if (coded != nullptr && !coded->code().empty()) return Reply::error(coded->code(), error.what());
  return Reply::failure(Json(error.what()));
}

Reply runGuarded(const SyncHandler& handler, Call& call) {
  try {
    return Reply::from(handler(call));
  } catch (const std::exception& error) {
    return thrownReply(error);
  }
}

// An engine command's failure always leaves as a coded error: an engine error without a code of its
// own as "operation_failed" with its text; texts from outside the program (a database's, a library's)
// and the engine's own faults answer with a text of the engine's.
constexpr const char* kInternalError = "internal_error";
constexpr const char* kOperationFailed = "operation_failed";

Reply runCore(const SyncHandler& handler, Call& call) {
  try {
    return Reply::from(handler(call));
  } catch (const obx::core::Error& error) {
    // An outside text is replaced by the fixed one, but a code that came with it is kept. This
    // test must come before the general answer below, which would send what() to the page.
    if (dynamic_cast<const obx::core::OutsideTextError*>(&error) != nullptr)
      return Reply::error(error.code().empty() ? kInternalError : error.code(), obx::core::kPageFailureText);
    return Reply::error(error.code().empty() ? kOperationFailed : error.code(), error.what());
  } catch (const std::exception&) {
    return Reply::error(kInternalError, obx::core::kPageFailureText);
  }
}

}  // namespace

bool CommandTable::dispatch(Application& app, std::shared_ptr<const InvokeRequest> request,
                            Responder& respond) const {
  auto found = entries_.find(request->command);
  if (found == entries_.end()) return false;
  const Entry& entry = found->second;
  switch (entry.mode) {
    case Mode::Sync:
      // The responder parameter is a reference that may end before the task runs, so it is
      // captured by copy. The shared request keeps the payload alive, which Args only points to.
      app.postMain([&app, handler = entry.sync, request, respond] {
        Call call{request, app};
        respond(runGuarded(handler, call));
      });
      break;
    case Mode::Core:
      app.runtime().postCore([&app, handler = entry.sync, request, respond] {
        Call call{request, app};
        respond(runCore(handler, call));
      });
      break;
    case Mode::Async: {
      // The lambda captures nothing on purpose: by-value parameters are copied into the
      // coroutine's frame, whereas captures would live in the closure, which is gone once this
      // block ends while the coroutine may still be suspended.
      auto task = [](AsyncHandler handler, Call call) -> asio::awaitable<Reply> {
        try {
          co_return Reply::from(co_await handler(std::move(call)));
        } catch (const std::exception& error) {
          co_return thrownReply(error);
        }
      };
      asio::co_spawn(app.runtime().io(), task(entry.async, Call{request, app}),
                     [respond](std::exception_ptr error, Reply reply) {
                       // If an exception escapes the task, the reply passed along does not come
                       // from the handler, so it is replaced and the page still gets an answer.
                       if (error) reply = Reply::failure(Json("command task failed"));
                       respond(std::move(reply));
                     });
      break;
    }
  }
  // True means the command was found and handed over, not that its handler has finished or
  // succeeded.
  return true;
}

}  // namespace obx::platform
