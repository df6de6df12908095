// The fake share relay as a program of its own, for trying the program by hand against loopback:
// prints its address and serves until stdin closes.
#include <iostream>
#include <string>

#include "fake_relay.h"

int main() {
  obx::testing::FakeRelay relay;
  std::cout << relay.baseUrl() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
