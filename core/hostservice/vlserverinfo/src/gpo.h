// The Group Policy binding and the registry forms of policy values: the authentication
// policies' two forms, the writers that put a value map back into the registry and the
// reader of one plain registry value (gpo.cpp).
#pragma once
#include <string>
#include <string_view>

#include "values.h"
#include "vlplatform/grouppolicy.h"
#include "vlplatform/registry.h"

namespace vlsi {

// The first LoadLib binds the platform's four entry points.
struct GpoPointers {
  bool hLib = false;
  VLPolicySection* (*EnterCriticalPolicySection)(BOOL) = nullptr;
  BOOL (*LeaveCriticalPolicySection)(VLPolicySection*) = nullptr;
  BOOL (*RegisterGPNotification)(vl::Event*, BOOL) = nullptr;
  BOOL (*UnregisterGPNotification)(vl::Event*) = nullptr;
  bool LoadLib();
};

// key\sub: a registry path one level down.
std::u16string JoinKey(std::u16string_view key, std::u16string_view sub);

HRESULT LoadAuthPolicyGPO(const vl::RegKey& root, std::u16string_view name, StoredValue& out);
// Adds the writes of one authentication policy to batch; E_INVALIDARG for types below 3,
// 5 to 10 and above 11.
HRESULT SaveAuthPolicyGPO(vl::RegBatch& batch, vl::RegHive hive, std::u16string_view keyPath, std::u16string_view name,
                          const StoredValue& value);
// Adds the writes of the whole map to batch; entries that cannot be written are traced
// and passed over.
HRESULT SavePolicies(const ValueMap& map, vl::RegBatch& batch, vl::RegHive hive, std::u16string_view keyPath);
// Appends the value of one registry value converted by the resolution table; S_OK,
// 0x80070002 (absent) or 0x8007000D (type).
HRESULT ReadRegistryValue(const vl::RegKey& key, std::u16string_view valueName, VL_SERVER_VALUE& out);

}  // namespace vlsi
