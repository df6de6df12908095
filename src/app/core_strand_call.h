// Runs an asynchronous command's work on the core strand and turns what it throws into the command's
// answer: an argument's failure as read, an engine error as {code, message}, anything else as `other`
// says (commands differ on whether the page sees that text).
#pragma once

#include "app/command_args.h"
#include "core/util/error.h"
#include "platform/application.h"

namespace obx::app {

enum class OtherFailure {
  Text,           // the exception's text, no code
  InternalError,  // the text with code "internal_error"
  Hidden,         // "Something went wrong." with code "internal_error"
};

inline platform::asio::awaitable<Result<platform::Json>> awaitOnCoreStrand(platform::Application& app,
                                                                           platform::asio::awaitable<platform::Json> work,
                                                                           OtherFailure other) {
  namespace asio = platform::asio;
  try {
    co_return co_await asio::co_spawn(app.runtime().coreStrand(), std::move(work), asio::use_awaitable);
  } catch (const ArgumentFailure& failure) {
    co_return failure.error;
  } catch (const core::Error& error) {
    co_return fail(error.code(), error.what());
  } catch (const std::exception& error) {
    switch (other) {
      case OtherFailure::Text:
        co_return fail(error.what());
      case OtherFailure::InternalError:
        co_return fail("internal_error", error.what());
      case OtherFailure::Hidden:
        break;
    }
    co_return fail("internal_error", "Something went wrong.");
  }
}

}  // namespace obx::app
