// The one hash map and hash set of the project (robin-hood open addressing).
// Every user goes through these aliases, so the implementation can change here.
#pragma once
#include <functional>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

namespace tolvek {

template <class Key, class Value, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
using HashMap = tsl::robin_map<Key, Value, Hash, KeyEqual>;

template <class Key, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
using HashSet = tsl::robin_set<Key, Hash, KeyEqual>;

}  // namespace tolvek
