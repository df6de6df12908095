/*
 * Turns the callback-style invoke into a blocking call, and grants a list of commands to the local
 * window "main".
 */
#include "platform/testing/fake_backend.h"

#include <future>

namespace obx::platform::testing {

Reply invokeAndWait(Application& app, InvokeRequest request) {
  // A promise cannot be copied; sharing it keeps the lambda copyable.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answer = promise->get_future();
  app.invoke(std::move(request), [promise](Reply reply) { promise->set_value(std::move(reply)); });
  return answer.get();
}

void grantToMain(AccessControl& access, const std::vector<std::string>& commands) {
  for (const std::string& command : commands) access.grant(command, Grant{Origin::Local, "main"});
}

}  // namespace obx::platform::testing
