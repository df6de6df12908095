// The cloud API's support route for tests, on loopback only, never shipped: "/api/support/bug-report"
// records every request (method, path, content type, body) and answers what the test set, by default
// 201 with a reference code. Any other path answers 404.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace obx::testing {

class FakeSupport {
 public:
  FakeSupport();
  ~FakeSupport();
  FakeSupport(const FakeSupport&) = delete;
  FakeSupport& operator=(const FakeSupport&) = delete;

  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;
  // The answer to every following request.
  void answer(unsigned status, std::string body);

  struct Request {
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
  };
  std::vector<Request> requests() const;

 private:
  struct State;
  void serve();
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace obx::testing
