#include "platform/testing/fake_backend.h"

#include <future>

namespace obx::platform::testing {

Reply invokeAndWait(Application& app, InvokeRequest request) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answer = promise->get_future();
  app.invoke(std::move(request), [promise](Reply reply) { promise->set_value(std::move(reply)); });
  return answer.get();
}

}  // namespace obx::platform::testing
