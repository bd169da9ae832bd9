#pragma once
// Values that every command call shares: published once at start-up and
// looked up by their type, never by a name sent with a call.

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "vask/database.h"

namespace qiro::app {

// The render-queue database and the system database are two distinct types,
// so that both can live in the shared state side by side.
struct QueueDb {
  std::shared_ptr<vask::Database> db;
};
struct SystemDb {
  std::shared_ptr<vask::Database> db;
};

// The data root (the folder holding "renders", "config", …). Commands that
// name files take it from here, so a test host can run in a folder of its
// own.
struct DataRoot {
  std::string path;
};

// A map from type to one shared value. Thread-safe; lookups take a short
// lock and hand out a reference of their own.
class SharedState {
 public:
  SharedState() = default;
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // Publishes `value` as the one value of type T, replacing an earlier one.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  void manage(T value) {
    manage(std::make_shared<T>(std::move(value)));
  }

  // The published value of type T, or nullptr when none was published.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace qiro::app
