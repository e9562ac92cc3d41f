// CPolicyResolver: the answer to one request, from the calling user's own policy key
// (three per-user names), then the store's merged map, then HKLM SOFTWARE\Veltrane\Policies,
// then its Default subkey. It keeps no state of its own; its callers hold the provider's
// object lock, under which the store's map is read.
#pragma once
#include <string_view>

#include "store.h"
#include "values.h"
#include "vlplatform/registry.h"
#include "vlplatform/security.h"

namespace vlsi {

class CPolicyResolver {
 public:
  explicit CPolicyResolver(const CPolicyStore& store) : m_store(store) {}
  CPolicyResolver(const CPolicyResolver&) = delete;
  CPolicyResolver& operator=(const CPolicyResolver&) = delete;

  // One request of GetInfo: value and status into item (its name is the caller's). Raises
  // the error that ends the whole call (a caller without a token).
  void ResolveOne(VL_SERVER_INFO_EX& item);
  // The machine chain (the merged map, the local and default keys) for item.name; with
  // the default marker as item.hr, the default key alone.
  HRESULT GetMachineValue(VL_SERVER_INFO_EX& item);
  // The machine chain's answer for name into item (its name is the caller's).
  HRESULT LookUpCurrent(const WCHAR* name, VL_SERVER_INFO_EX& item);

 private:
  HRESULT ReadCurrentUserValue(VL_SERVER_INFO_EX& item, const vl::sec::Sid& user);
  HRESULT GetRegistryValue(const char16_t* keyPath, VL_SERVER_INFO_EX& item);
  // One plain value of an open policy key into the request; found gives the status found.
  HRESULT ReadPlainValue(const vl::RegKey& key, std::u16string_view valueName, HRESULT found, VL_SERVER_INFO_EX& item);
  HRESULT LoadAuthPolicyFromKey(vl::RegHive root, std::u16string_view keyPath, std::u16string_view name,
                                StoredValue& out);

  const CPolicyStore& m_store;
};

}  // namespace vlsi
