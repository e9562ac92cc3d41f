// CPolicyStore: the value map's sources (the Group Policy key, the workgroup documents,
// the cache file) and where the map is kept across runs (the cache file, CachedInfo).
#include "store.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "cache.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"
#include "workgroup.h"

namespace vlsi {

namespace {

constexpr size_t kMaxFileSize = 64u << 20;

bool FileExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && lstat(path.c_str(), &st) == 0;
}

}  // namespace

const StoredValue* CPolicyStore::Find(std::u16string_view name) const {
  auto it = m_map.find(name);
  return it == m_map.end() ? nullptr : &it->second;
}

void CPolicyStore::Clear() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_map.clear();
  m_changes.clear();
}

void CPolicyStore::LoadMachineAll(bool enterCriticalSection) {
  VL_TRACE_SCOPE("CServerInfo::LoadMachineAll");
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  ValueMap previous = std::move(m_map);
  m_map.clear();
  if (m_gpo.hLib) {
    // The machine section keeps a policy writer from changing the key halfway through.
    struct Section {
      GpoPointers& gpo;
      VLPolicySection* handle = nullptr;
      ~Section() {
        if (handle) gpo.LeaveCriticalPolicySection(handle);
      }
    } section{m_gpo};
    if (enterCriticalSection && m_gpo.EnterCriticalPolicySection) {
      section.handle = m_gpo.EnterCriticalPolicySection(TRUE);
      if (!section.handle) _vlScope.Trace(0, "EnterCriticalPolicySection failed: %u", static_cast<unsigned>(GetLastError()));
    }
    InsertGPOValues(u"");
    if (section.handle) m_gpo.LeaveCriticalPolicySection(std::exchange(section.handle, nullptr));
    _vlScope.Trace(0, "Read %d GPO entries", static_cast<int>(m_map.size()));
    LoadWorkgroupAuthPolicies(2);
  }
  LoadWorkgroupSettings(1);
  LoadWorkgroupAuthPolicies(1);
  LoadWorkgroupSettings(3);
  LoadWorkgroupAuthPolicies(3);

  m_changes.clear();
  vl::LessNoCase less;
  auto a = previous.begin();
  auto b = m_map.begin();
  while (a != previous.end() || b != m_map.end()) {
    if (b == m_map.end() || (a != previous.end() && less(a->first, b->first))) {
      _vlScope.TraceW(0, "Deleted: %ls", a->first.c_str());
      m_changes.emplace(a->first, a->second);
      ++a;
    } else if (a == previous.end() || less(b->first, a->first)) {
      _vlScope.TraceW(0, "Created: %ls", b->first.c_str());
      m_changes.emplace(b->first, StoredValue{});
      ++b;
    } else {
      if (!ValuesEqual(a->second, b->second)) {
        _vlScope.TraceW(0, "Changed: %ls", a->first.c_str());
        m_changes.emplace(a->first, a->second);
      }
      ++a;
      ++b;
    }
  }
}

void CPolicyStore::InsertGPOValues(const std::u16string& subKey) {
  VL_TRACE_SCOPE("CServerInfo::InsertGPOValues");
  std::u16string path = kGpoKey;
  bool filter = false;
  if (!subKey.empty()) {
    _vlScope.TraceW(0, "szSubKey = %ls", subKey.c_str());
    if (vl::EqualsNoCase(subKey, kAuthPoliciesSubkey)) return;
    filter = vl::EqualsNoCase(subKey, kVLLogonApplicationPrefix);
    path = JoinKey(path, subKey);
  }
  vl::RegKey key;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ, key) != ERROR_SUCCESS) {
    _vlScope.Trace(0, "Failed opening GPO key");
    return;
  }
  if (subKey.empty()) {
    for (const char16_t* n : kVLAuthPolicyNames) {
      StoredValue v;
      if (LoadAuthPolicyGPO(key, n, v) == S_OK) m_map.emplace(n, std::move(v));
    }
  }
  vl::RegKeyInfo info;
  if (key.QueryInfo(info) != ERROR_SUCCESS) {
    _vlScope.Trace(0, "Failed enumerating values in GPO key");
    return;
  }
  _vlScope.Trace(0, "dwMaxSubKeyLen=%ld dwMaxValNameLen=%ld dwMaxValLen=%ld", static_cast<long>(info.maxSubKeyLen),
                 static_cast<long>(info.maxValueNameLen), static_cast<long>(info.maxValueLen));
  std::u16string name;
  DWORD type = 0;
  std::vector<uint8_t> data;
  for (DWORD i = 0;; ++i) {
    LSTATUS st = key.EnumValue(i, name, &type, &data);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) break;
    if (filter && vlpolicy::IsAuthPolicyName(name)) continue;
    std::u16string entry = subKey.empty() ? name : JoinKey(subKey, name);
    StoredValue v;
    switch (type) {
      case vl::REG_SZ:
      case vl::REG_EXPAND_SZ: {
        std::u16string s(data.size() / 2, u'\0');
        if (!s.empty()) std::memcpy(s.data(), data.data(), s.size() * 2);
        size_t nul = s.find(u'\0');
        if (nul != std::u16string::npos) s.resize(nul);
        _vlScope.TraceW(0, "%ls = '%ls'", entry.c_str(), ShownString(entry, s).c_str());
        v = StoredValue::String(std::move(s));
        break;
      }
      case vl::REG_DWORD: {
        if (data.size() != 4) continue;
        DWORD d = 0;
        std::memcpy(&d, data.data(), 4);
        _vlScope.TraceW(0, "%ls = %ls", entry.c_str(), ShownString(entry, vl::FormatW(u"%ld", static_cast<long>(d))).c_str());
        v = StoredValue::Dword(d);
        break;
      }
      case vl::REG_QWORD: {
        if (data.size() != 8) continue;
        uint64_t q = 0;
        for (int k = 7; k >= 0; --k) q = (q << 8) | data[static_cast<size_t>(k)];
        _vlScope.TraceW(0, "%ls = '%ls'", entry.c_str(),
                        ShownString(entry, vl::FormatW(u"0x%016llX", static_cast<unsigned long long>(q))).c_str());
        v = StoredValue::Qword(q);
        break;
      }
      default:
        _vlScope.TraceW(0, "%ls - unexpected type (%ld)", entry.c_str(), static_cast<long>(type));
        continue;
    }
    m_map.emplace(std::move(entry), std::move(v));
  }
  std::u16string child;
  for (DWORD i = 0; key.EnumKey(i, child) == ERROR_SUCCESS; ++i)
    InsertGPOValues(subKey.empty() ? child : JoinKey(subKey, child));
}

HRESULT CPolicyStore::Load() {
  VL_TRACE_SCOPE("CServerInfo::Load");
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return vl::Guard([&]() -> HRESULT {
    const std::string path = CacheFilePath();
    std::string bytes;
    vl::fs::OwnedFileOptions opts;
    opts.owner = vl::paths::SystemUid();
    opts.forbiddenMode = 0022;
    opts.maxSize = kMaxFileSize;
    if (int err = vl::fs::ReadOwnedFile(path, bytes, opts)) {
      _vlScope.Trace(0, "Cannot open file. May be it does not exist...");
      return vl::HResultFromErrno(err);
    }
    std::vector<uint8_t> file(bytes.begin(), bytes.end());
    HRESULT hr = DecodeCacheFile(file, m_map);
    if (hr == NTE_BAD_SIGNATURE) vl::fs::RemoveFile(path);
    return hr;
  });
}

HRESULT CPolicyStore::Save() {
  VL_TRACE_SCOPE("CServerInfo::Save");
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  HRESULT hr = vl::Guard([&]() -> HRESULT { return SaveCacheFile(m_map, CacheFilePath()); });
  _vlScope.TraceResult("Save", hr);
  return hr;
}

HRESULT CPolicyStore::WriteCachedInfo() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  vl::RegBatch batch;
  batch.DeleteTree(vl::HKEY_LOCAL_MACHINE, kCachedInfoKey);
  SavePolicies(m_map, batch, vl::HKEY_LOCAL_MACHINE, kCachedInfoKey);
  return HRESULT_FROM_WIN32(batch.Commit());
}

void CPolicyStore::LoadWorkgroupSettings(int kind) {
  VL_TRACE_SCOPE("CServerInfo::LoadWorkgroupSettings");
  std::string path = WorkgroupFilePath(kind, kSettingsFile);
  if (!FileExists(path)) return;
  _vlScope.Trace(0, "Reading %s", path.c_str());
  CExtXMLPolicyReader reader(path, m_map);
  reader.ProcessVLSettings();
  reader.ProcessVLDomains();
}

void CPolicyStore::LoadWorkgroupAuthPolicies(int kind) {
  VL_TRACE_SCOPE("CServerInfo::LoadWorkgroupAuthPolicies");
  std::string path = WorkgroupFilePath(kind, kAuthPolicyFile);
  if (!FileExists(path)) return;
  _vlScope.Trace(0, "Reading %s", path.c_str());
  CExtXMLPolicyReader reader(path, m_map);
  reader.ProcessVLAuthPolicies();
}

}  // namespace vlsi
