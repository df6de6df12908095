// Managed state: objects shared by every command, handler and task, registered once each in a fixed
// order and reached by their type. Registering a type twice is a programming error (std::logic_error).
// Registration happens before the application runs; afterwards the registry is read-only, so lookups
// need no lock (each object guards itself).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace obx::platform {

class ManagedState {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> object) {
    const std::type_index key(typeid(T));
    if (objects_.count(key) != 0) {
      throw std::logic_error(std::string("state is already managed: ") + key.name());
    }
    objects_.emplace(key, std::shared_ptr<void>(std::move(object)));
    order_.push_back(key);
  }

  // The object registered for T; throws std::logic_error when none is.
  template <typename T>
  T& get() const {
    return *shared<T>();
  }

  template <typename T>
  std::shared_ptr<T> shared() const {
    auto found = objects_.find(std::type_index(typeid(T)));
    if (found == objects_.end()) {
      throw std::logic_error(std::string("state is not managed: ") + typeid(T).name());
    }
    return std::static_pointer_cast<T>(found->second);
  }

  template <typename T>
  bool has() const {
    return objects_.count(std::type_index(typeid(T))) != 0;
  }

  const std::vector<std::type_index>& order() const { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::type_index> order_;
};

}  // namespace obx::platform
