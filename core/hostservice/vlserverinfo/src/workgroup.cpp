// CExtXMLPolicyReader: a workgroup policy document into a value map, and where the
// documents are.
#include "workgroup.h"

#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

namespace vlsi {

namespace {

constexpr size_t kMaxPath = 260;

const char16_t* KindFolder(int kind) {
  switch (kind) {
    case 1:
      return u"PluginData";
    case 2:
      return u"GpoData";
    case 3:
      return u"QrixData";
    default:
      return nullptr;
  }
}

}  // namespace

std::string WorkgroupFilePath(int kind, const char16_t* file) {
  std::u16string folder;
  const char16_t* sub = KindFolder(kind);
  if (!sub || FAILED(GetInstallFolder(folder)) || folder.empty()) return {};
  while (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
  std::u16string path = folder + u"/" + sub + u"/" + file;
  if (path.size() >= kMaxPath) return {};
  return vl::U8(path);
}

HRESULT CExtXMLPolicyReader::SetPolicyValues(DWORD count, const VL_SERVER_INFO_EX* values) {
  VL_TRACE_SCOPE("CServerInfo::CExtXMLPolicyReader::SetPolicyValues");
  return vl::Guard([&]() -> HRESULT {
    for (DWORD i = 0; i < count; ++i) {
      const VL_SERVER_INFO_EX& rec = values[i];
      std::u16string name = rec.name ? rec.name : u"";
      const VL_SERVER_VALUE& v = rec.value;
      switch (v.type) {
        case VL_VALUE_DWORD:
          _vlScope.TraceW(0, "%ls = %ls", name.c_str(),
                          ShownString(name, vl::FormatW(u"%ld", static_cast<long>(static_cast<LONG>(v.dwValue)))).c_str());
          break;
        case VL_VALUE_QWORD:
          _vlScope.TraceW(0, "%ls = %ls", name.c_str(),
                          ShownString(name, vl::FormatW(u"0x%016llX", static_cast<unsigned long long>(v.qwValue))).c_str());
          break;
        case VL_VALUE_STRING:
          _vlScope.TraceW(0, "%ls = '%ls'", name.c_str(), ShownString(name, v.pwszValue ? v.pwszValue : u"").c_str());
          break;
        case VL_VALUE_ARRAY:
          _vlScope.TraceW(0, "%ls = (array)", name.c_str());
          break;
        default:
          _vlScope.Trace(0, "Unexpected type: %ld", static_cast<long>(v.type));
          continue;
      }
      m_target.emplace(std::move(name), ToStored(v));
    }
    return S_OK;
  });
}

HRESULT CExtXMLPolicyReader::ActivateDomains(const DomainList& domains) {
  VL_TRACE_SCOPE("CServerInfo::CExtXMLPolicyReader::ActivateDomains");
  return vl::Guard([&]() -> HRESULT {
    for (const auto& [domain, enabled] : domains) {
      std::u16string name = std::u16string(kVLPolicyAuthenticationDomains) + u"\\" + domain;
      _vlScope.TraceW(0, "%ls = %ld", name.c_str(), static_cast<long>(enabled ? 1 : 0));
      m_target.emplace(std::move(name), StoredValue::Dword(enabled ? 1 : 0));
    }
    return S_OK;
  });
}

}  // namespace vlsi
