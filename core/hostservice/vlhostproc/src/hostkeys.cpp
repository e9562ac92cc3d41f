#include "hostkeys.h"

#include <vector>

#include "vlcommon/trace.h"
#include "vlplatform/error.h"

namespace vlhost {

vl::RegKey OpenHostKey() {
  vl::RegKey key;
  LSTATUS st = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kHostKey, vl::KEY_ALL_ACCESS, key);
  if (st == ERROR_SUCCESS) return key;
  st = vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kHostKey, vl::KEY_ALL_ACCESS, key, vl::REG_OPTION_NON_VOLATILE);
  vl::ThrowIfWin32(static_cast<DWORD>(st));
  return key;
}

GUID GetHostId(vl::RegKey& hostKey) {
  auto read = [&](GUID& out) {
    DWORD type = vl::REG_NONE;
    std::vector<uint8_t> data;
    if (hostKey.QueryValue(kHostIdValue, &type, &data) != ERROR_SUCCESS) return false;
    if (type != vl::REG_BINARY || data.size() != 16) return false;
    out = vl::GuidFromNetworkBytes(data.data());
    return true;
  };
  GUID id{};
  if (!read(id)) {
    GUID fresh = vl::NewGuid();
    auto bytes = vl::GuidToNetworkBytes(fresh);
    vl::ThrowIfWin32(static_cast<DWORD>(hostKey.SetBinary(kHostIdValue, bytes.data(), bytes.size())));
    if (!read(id)) vl::ThrowHr(E_FAIL);
  }
  if (id == GUID{}) vl::ThrowHr(E_FAIL);
  return id;
}

GUID ReadHostId() {
  vl::RegKey key = OpenHostKey();
  return GetHostId(key);
}

}  // namespace vlhost
