// The fake share relay as a program of its own, for trying the program by hand against loopback and
// for the end-to-end tests: prints its address and serves until stdin closes. Lines on stdin steer
// its legacy routes, each answered by one line on stdout:
//   put-legacy <releaseNotBeforeAt> <path>   holds the file at path as a legacy plan -> its id
//   release-legacy <id>                      releases that plan now -> "released"
//   requests                                 the requests served so far ("METHOD /path" each), then "."
// Anything else is answered "unknown".
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "fake_legacy.h"
#include "fake_relay.h"

int main() {
  obx::testing::FakeRelay relay;
  std::cout << relay.baseUrl() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "put-legacy") {
      long long releaseNotBeforeAt = 0;
      std::string path;
      words >> releaseNotBeforeAt >> path;
      std::ifstream in(path, std::ios::binary);
      if (!in || path.empty()) {
        std::cout << "unreadable" << std::endl;
        continue;
      }
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::cout << relay.legacy().put(std::move(bytes), releaseNotBeforeAt) << std::endl;
    } else if (command == "release-legacy") {
      std::string id;
      words >> id;
      relay.legacy().release(id);
      std::cout << "released" << std::endl;
    } else if (command == "requests") {
      for (const auto& request : relay.requests()) std::cout << request << '\n';
      std::cout << "." << std::endl;
    } else if (!command.empty()) {
      std::cout << "unknown" << std::endl;
    }
  }
  return 0;
}
