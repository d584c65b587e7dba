// Handle tables: the C interface hands out 64-bit ids, never pointers.
//
// Ids come from one process-wide counter, so an id is never reused and never
// names an object of another kind; 0 is never issued. Lookups, inserts and
// removals are serialised by the table's own lock, which is never held while
// the object itself is used: a lookup returns a shared_ptr that keeps the
// object alive for the duration of the caller's call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vek::core {

// A fresh id, unique across every table of the process.
inline std::uint64_t nextHandle() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class T>
class HandleTable {
public:
    std::uint64_t insert(std::shared_ptr<T> object) {
        const std::uint64_t id = nextHandle();
        std::lock_guard lock(mutex_);
        objects_.emplace(id, std::move(object));
        return id;
    }

    void insertAs(std::uint64_t id, std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        objects_.insert_or_assign(id, std::move(object));
    }

    // Null for an unknown or removed id.
    std::shared_ptr<T> find(std::uint64_t id) const {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(id);
        return it == objects_.end() ? nullptr : it->second;
    }

    // The removed object, or null when the id was unknown.
    std::shared_ptr<T> take(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(id);
        if (it == objects_.end()) return nullptr;
        auto object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

    // Removes every entry whose object is `object`.
    void eraseAllOf(const T* object) {
        std::lock_guard lock(mutex_);
        std::erase_if(objects_, [&](const auto& kv) { return kv.second.get() == object; });
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<T>> objects_;
};

}  // namespace vek::core
