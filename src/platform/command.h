// Commands of the bridge: the request a page sends, the reply it gets, the argument reader with the
// bridge's exact error texts, and the table that maps an exact command name to its handler.
//
// A handler runs in one of three modes: Sync on the main thread (between window events), Async as a
// coroutine on the runtime's worker threads, Core on the runtime's core strand (core code may throw
// obx::core::Error, which becomes the error value {code, message}). Whatever a handler throws is
// caught at the table: nothing throws across the bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/result.h"
#include "platform/asio.h"

namespace obx::platform {

using Json = nlohmann::json;

class Application;

// Where a request comes from: the program's own pages (local) or any other page (remote).
enum class Origin { Local, Remote };

// The arguments of a request: normally a JSON object; a caller may send raw bytes instead.
struct RawBytes {
  std::string bytes;
};
using Payload = std::variant<Json, RawBytes>;

struct InvokeRequest {
  std::string command;
  Payload payload = Json::object();
  std::string window = "main";  // label of the calling window
  Origin origin = Origin::Local;
};

// The answer: a JSON value, or an error value. An error with a code is the object {code, message};
// the bridge's own refusals and argument errors, whose texts are fixed, and other failures without a
// code are the text alone. Core commands answer whatever they throw as {code, message} (code null
// when none is defined).
struct Reply {
  bool ok = true;
  Json value;

  static Reply success(Json value) { return Reply{true, std::move(value)}; }
  static Reply failure(Json value) { return Reply{false, std::move(value)}; }
  static Reply from(Result<Json> result);
  // {code, message}, code null when empty.
  static Reply error(const std::string& code, const std::string& message);
};

// Called exactly once per request, from any thread.
using Responder = std::function<void(Reply)>;

// Reads a command's arguments by key. Every error is the full answer text:
// "invalid args `<key>` for command `<command>`: <detail>".
class Args {
 public:
  Args(std::string command, const Payload& payload) : command_(std::move(command)), payload_(&payload) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optionalText(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optionalU64(std::string_view key) const;
  Result<std::optional<std::uint16_t>> optionalPort(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<Json> list(std::string_view key) const;  // a JSON array
  Result<std::vector<std::string>> textList(std::string_view key) const;
  Result<Json> any(std::string_view key) const;  // any value but null
  Result<std::optional<Json>> optionalAny(std::string_view key) const;

 private:
  // The value under the key; nullopt when absent (or when the arguments are not an object).
  Result<std::optional<Json>> lookup(std::string_view key) const;
  ErrorText invalid(std::string_view key, const std::string& detail) const;
  template <typename T, typename Convert>
  Result<T> read(std::string_view key, std::string_view expected, Convert convert) const;
  template <typename T, typename Convert>
  Result<std::optional<T>> readOptional(std::string_view key, std::string_view expected, Convert convert) const;

  std::string command_;
  const Payload* payload_;
};

// The description of a JSON type mismatch used in argument errors, e.g.
// "invalid type: string \"true\", expected a boolean".
std::string describeMismatch(const Json& found, std::string_view expected);

// One call of a handler: the request (owned for the call's life), its arguments and the application.
struct Call {
  std::shared_ptr<const InvokeRequest> request;
  Application& app;

  Args args() const { return Args(request->command, request->payload); }
};

enum class Mode { Sync, Async, Core };

using SyncHandler = std::function<Result<Json>(Call&)>;
using AsyncHandler = std::function<asio::awaitable<Result<Json>>(Call)>;

class CommandTable {
 public:
  void sync(std::string name, SyncHandler handler);
  void async(std::string name, AsyncHandler handler);
  void core(std::string name, SyncHandler handler);

  bool contains(std::string_view name) const;
  std::optional<Mode> mode(std::string_view name) const;
  std::vector<std::string> names() const;

  // Exact, case-sensitive match. Returns false (and does not touch the responder) when no entry
  // matches; otherwise the handler runs in its mode and the responder gets its answer.
  bool dispatch(Application& app, std::shared_ptr<const InvokeRequest> request, Responder& respond) const;

 private:
  struct Entry {
    Mode mode;
    SyncHandler sync;
    AsyncHandler async;
  };
  void add(std::string name, Entry entry);
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace obx::platform
