// The open handles of a file system, by the context each open answered
// with: Add gives a new context (never 0, never one given before) for a
// handle's state, Find looks it up for the requests that follow, Remove
// drops it at the close. The table takes no lock: a file system guards it
// with whatever guards the state its handles stand for.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace tarvo {

template <typename Handle> class HandleTable {
  public:
    uint64_t Add(Handle Value) {
        const uint64_t Context = Next++;
        Handles.emplace(Context, std::move(Value));
        return Context;
    }
    // Null for a context the table never gave or has removed.
    Handle* Find(uint64_t Context) {
        auto Found = Handles.find(Context);
        return Found == Handles.end() ? nullptr : &Found->second;
    }
    // FALSE when there was no such handle.
    bool Remove(uint64_t Context) { return Handles.erase(Context) != 0; }
    size_t Size() const { return Handles.size(); }
    // Every handle, for a change that concerns several (a rename).
    auto begin() { return Handles.begin(); }
    auto end() { return Handles.end(); }

  private:
    std::unordered_map<uint64_t, Handle> Handles;
    uint64_t Next = 1;
};

} // namespace tarvo
