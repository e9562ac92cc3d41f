// CPolicyStore: the merged value map and the change map of its last rebuild, with the
// sources they come from. The map is read from the cache file at construction, rebuilt
// from the Group Policy key and the workgroup documents, and written to the cache file
// and to CachedInfo at the final release. The store also holds the Group Policy binding
// that the resolver and the notifier read.
//
// Lock: the provider's object lock, shared by all its parts (recursive). Load, Save,
// WriteCachedInfo, Clear and LoadMachineAll take it; Find, Changes and Gpo hand out
// references, so their callers hold it while they use them.
#pragma once
#include <mutex>
#include <string>
#include <string_view>

#include "gpo.h"
#include "values.h"

namespace vlsi {

class CPolicyStore {
 public:
  explicit CPolicyStore(std::recursive_mutex& lock) : m_lock(lock) {}
  CPolicyStore(const CPolicyStore&) = delete;
  CPolicyStore& operator=(const CPolicyStore&) = delete;

  // Binds the Group Policy entry points; true when this call bound them.
  bool BindGroupPolicy() { return m_gpo.LoadLib(); }
  const GpoPointers& Gpo() const { return m_gpo; }

  // The cache file: the map replaced by its entries, and the map written to it.
  HRESULT Load();
  HRESULT Save();
  // CachedInfo replaced by the map in one atomic rewrite: a crash leaves the old or the
  // new copy.
  HRESULT WriteCachedInfo();
  // Both maps emptied.
  void Clear();

  // Rebuilds the map from the Group Policy key (inside the machine section when
  // enterCriticalSection), then the workgroup documents; the change map then holds each
  // name that was deleted or changed with its previous value and each created name with
  // an empty one.
  void LoadMachineAll(bool enterCriticalSection);

  // The map's value of name, or null.
  const StoredValue* Find(std::u16string_view name) const;
  const ValueMap& Changes() const { return m_changes; }

 private:
  // The values of the Group Policy key's subkey (all of it for an empty one), its
  // subkeys' values after them.
  void InsertGPOValues(const std::u16string& subKey);
  // Workgroup documents: kind 1 PluginData, 2 GpoData, 3 QrixData.
  void LoadWorkgroupSettings(int kind);
  void LoadWorkgroupAuthPolicies(int kind);

  std::recursive_mutex& m_lock;
  GpoPointers m_gpo;
  ValueMap m_map;
  ValueMap m_changes;
};

}  // namespace vlsi
