#include "names_directory.h"

#include "dbreg_set.h"
#include "vlinterfaces/outside.h"
#include "names_local.h"
#include "names_parts.h"
#include "vlcommon/nameresult.h"
#include "vlcommon/nametranslator.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/policynames.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/clock.h"
#include "vlplatform/comptr.h"
#include "vlplatform/error.h"
#include "vlplatform/security.h"

namespace vlhost::names {

namespace {

class CNoDirectory : public IVLDirectory {
 public:
  DWORD Bind(const WCHAR*, void** handle) override {
    *handle = nullptr;
    return ERROR_NO_SUCH_DOMAIN;
  }
  void Unbind(void*) override {}
  DWORD CrackName(void*, DWORD, DWORD, const WCHAR*, DsNameItem&) override { return ERROR_NO_SUCH_DOMAIN; }
};

std::mutex g_seamLock;
std::shared_ptr<IVLDirectory>& DirectorySlot() {
  static std::shared_ptr<IVLDirectory> slot;
  return slot;
}
std::function<bool()>& StandaloneSlot() {
  static std::function<bool()> slot;
  return slot;
}

HRESULT Win32(DWORD e) { return HRESULT_FROM_WIN32(e); }

// The text before the first slash; E_INVALIDARG without one.
HRESULT BeforeSlash(const std::u16string& s, WCHAR** out) {
  std::u16string t;
  if (!TextBefore(s, u'/', t)) return E_INVALIDARG;
  return CopyOut(t, out);
}

HRESULT ServerTranslate(const WCHAR* name, DWORD type, DWORD desired, WCHAR** out) {
  VL_TRACE_SCOPE("ServerTranslate");
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEmpty(name)) return E_INVALIDARG;
  vl::ComPtr<IvlhostprocConnections2> conn;
  HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&conn));
  if (hr == E_NOINTERFACE) return E_POINTER;
  if (FAILED(hr)) return hr;
  vl::ComPtr<IUnknown> server;
  if (conn->GetServerByUserName(name, type, server.ReleaseAndGetAddressOf(), nullptr) != S_OK || !server) {
    _vlScope.Trace(0, "Looks like local installation!!!");
    return VL_NAME_E_NO_MAPPING;
  }
  vl::ComPtr<IVLNameTranslator> tr;
  if (FAILED(server->QueryInterface(IID_PPV_ARGS(&tr))) || !tr) return E_POINTER;
  CVLNameResult block;
  hr = tr->TranslateNames(name, type, 1, &desired, block.Receive());
  if (FAILED(hr)) return hr;
  if (const VL_NAME_ENTRY* e = block.GetName(desired)) return CopyOut(e->name, out) == S_OK ? S_OK : VL_NAME_E_NO_MAPPING;
  return VL_NAME_E_NO_MAPPING;
}

}  // namespace

std::shared_ptr<IVLDirectory> Directory() {
  std::lock_guard<std::mutex> g(g_seamLock);
  if (!DirectorySlot()) DirectorySlot() = std::make_shared<CNoDirectory>();
  return DirectorySlot();
}

void SetDirectory(std::shared_ptr<IVLDirectory> directory) {
  std::lock_guard<std::mutex> g(g_seamLock);
  DirectorySlot() = std::move(directory);
}

bool IsStandaloneMode() {
  std::function<bool()> probe;
  {
    std::lock_guard<std::mutex> g(g_seamLock);
    probe = StandaloneSlot();
  }
  if (probe) return probe();
  // The policy value through the host's policy provider: non-zero is on, a failure off.
  vl::ComPtr<IVLServerInfo> info;
  if (FAILED(CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&info))) || !info) return false;
  LONG value = 0;
  return SUCCEEDED(info->GetItemLong(kVLPolicyStandaloneMode, &value)) && value != 0;
}

void SetStandaloneModeProbe(std::function<bool()> probe) {
  std::lock_guard<std::mutex> g(g_seamLock);
  StandaloneSlot() = std::move(probe);
}

HRESULT _GetGUIDFromServer(const WCHAR* name, DWORD type, WCHAR** out) {
  return ServerTranslate(name, type, VL_USER_NAME_GUID, out);
}
HRESULT _GetNameFromServer(const WCHAR* sid, WCHAR** out) { return ServerTranslate(sid, VL_USER_NAME_SID, VL_USER_NAME_VL, out); }
HRESULT _GetSIDFromServer(const WCHAR* name, WCHAR** out) { return ServerTranslate(name, VL_USER_NAME_VL, VL_USER_NAME_SID, out); }

// ---- CVLTranslateNameFunc -----------------------------------------------------------

CVLTranslateNameFunc::CVLTranslateNameFunc() : m_dir(Directory()) {}

void CVLTranslateNameFunc::RecordFailure() {
  std::lock_guard<std::mutex> g(m_lock);
  m_lastFailure = vl::CurrentClock().FileTimeNow();
}

HRESULT CVLTranslateNameFunc::CrackName(const WCHAR* name, DWORD offered, DWORD desired, std::u16string& out) {
  VL_TRACE_SCOPE("CVLTranslateNameFunc::CrackName");
  out.clear();
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_lastFailure && vl::CurrentClock().FileTimeNow() <= m_lastFailure + kDirectoryBackoff) return VL_NAME_E_NO_DC;
  }
  uint64_t start = vl::CurrentClock().TickCount64();
  void* h = nullptr;
  DWORD err = m_dir->Bind(nullptr, &h);
  if (err != ERROR_SUCCESS || !h) {
    if (err == ERROR_SUCCESS) err = ERROR_NO_SUCH_DOMAIN;
    _vlScope.Trace(0, "Cannot bind to DS. Error %d, Time %d", static_cast<int>(err),
                   static_cast<int>(vl::CurrentClock().TickCount64() - start));
    RecordFailure();
    return Win32(err);
  }
  DsNameItem item;
  err = m_dir->CrackName(h, offered, desired, name, item);
  if (err != ERROR_SUCCESS) {
    uint64_t spent = vl::CurrentClock().TickCount64() - start;
    _vlScope.Trace(0, "Cannot Crack name. Error %d, Time %d", static_cast<int>(err), static_cast<int>(spent));
    if (spent > kSlowCrackMs) RecordFailure();
    m_dir->Unbind(h);
    return Win32(err);
  }
  _vlScope.Trace(0, "Name cracked, Status %d", static_cast<int>(item.status));
  DWORD result = ERROR_DS_NAME_ERROR_NO_MAPPING;
  if (item.status == DS_NAME_NO_ERROR) {
    out = item.name;
    result = ERROR_SUCCESS;
  } else if (item.status == DS_NAME_ERROR_DOMAIN_ONLY) {
    _vlScope.TraceW(0, "Domain is resolve %ls", item.domain.c_str());
    void* h2 = nullptr;
    DWORD e2 = m_dir->Bind(item.domain.c_str(), &h2);
    _vlScope.Trace(0, "Bind to external domain %d.", static_cast<int>(e2));
    if (e2 == ERROR_SUCCESS && h2) {
      DsNameItem item2;
      if (m_dir->CrackName(h2, offered, desired, name, item2) == ERROR_SUCCESS && item2.status == DS_NAME_NO_ERROR) {
        out = item2.name;
        result = ERROR_SUCCESS;
      }
      m_dir->Unbind(h2);
    }
  } else {
    _vlScope.Trace(0, "Name cannot be translated...");
  }
  m_dir->Unbind(h);
  if (out.size() >= kDirectoryAnswerChars) out.resize(kDirectoryAnswerChars - 1);
  return result == ERROR_SUCCESS ? S_OK : Win32(result);
}

// ---- CVLNameTranslator --------------------------------------------------------------

HRESULT CVLNameTranslator::Crack(std::u16string_view name, DWORD offered, DWORD desired, std::u16string& out) {
  std::u16string n(name);
  return m_func.CrackName(n.c_str(), offered, desired, out);
}

HRESULT CVLNameTranslator::TranslateName(const WCHAR* name, DWORD type, DWORD desired, WCHAR** out) {
  VL_TRACE_SCOPE("CVLNameTranslator::TranslateName");
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEmpty(name)) return E_INVALIDARG;
  if (type == VL_USER_NAME_GUID_EX) type = VL_USER_NAME_GUID;
  if (desired == VL_USER_NAME_GUID_EX) desired = VL_USER_NAME_GUID;
  return vl::Guard([&]() -> HRESULT {
    std::u16string n(name);
    if (type == desired) return CopyOut(type == VL_USER_NAME_SAM ? NetbiosForm(n) : n, out);
    std::u16string a, b;
    HRESULT hr;
    auto crackOrFail = [&](std::u16string_view text, DWORD o, DWORD w) { return Crack(text, o, w, a); };
    // A UPN from a canonical name's domain and a type-3 name's user.
    auto upnFrom = [&](const std::u16string& sam, const std::u16string& canonical) -> HRESULT {
      std::u16string user, dom;
      if (!UserOfSam(sam, user)) return E_INVALIDARG;
      if (!TextBefore(canonical, u'/', dom)) return E_INVALIDARG;
      return CopyOut(user + u"@" + dom, out);
    };
    switch (type) {
      case VL_USER_NAME_NETBIOS_DOMAIN:
        if (desired == VL_USER_NAME_DNS_DOMAIN) {
          if (SUCCEEDED(Crack(n + u"\\", DS_NT4_ACCOUNT_NAME, DS_CANONICAL_NAME, a)) && !a.empty())
            return BeforeSlash(a, out);
          return NETBIOSDomain2DNSDomain(n, out);
        }
        if (desired == VL_USER_NAME_GUID) {
          if (FAILED(hr = crackOrFail(n + u"\\", DS_NT4_ACCOUNT_NAME, DS_UNIQUE_ID_NAME))) return hr;
          return CopyOut(a, out);
        }
        if (desired == VL_USER_NAME_SID) return SamToSid(n + u"\\", out);
        return VL_NAME_E_NO_MAPPING;
      case VL_USER_NAME_DNS_DOMAIN:
        if (desired == VL_USER_NAME_NETBIOS_DOMAIN || desired == VL_USER_NAME_SID) {
          if (FAILED(hr = crackOrFail(n + u"/", DS_CANONICAL_NAME, DS_NT4_ACCOUNT_NAME))) return hr;
          return desired == VL_USER_NAME_SID ? SamToSid(a, out) : DomainOfSam(a, out);
        }
        if (desired == VL_USER_NAME_GUID) {
          if (FAILED(hr = crackOrFail(n + u"/", DS_CANONICAL_NAME, DS_UNIQUE_ID_NAME))) return hr;
          return CopyOut(a, out);
        }
        return VL_NAME_E_NO_MAPPING;
      case VL_USER_NAME_SAM: {
        std::u16string nb = NetbiosForm(n);
        switch (desired) {
          case VL_USER_NAME_NETBIOS_DOMAIN: return DomainOfSam(n, out);
          case VL_USER_NAME_DNS_DOMAIN: {
            if (SUCCEEDED(Crack(nb, DS_NT4_ACCOUNT_NAME, DS_CANONICAL_NAME, a)) && !a.empty()) return BeforeSlash(a, out);
            CoStr dom;
            if (FAILED(hr = DomainOfSam(n, &dom))) return hr;
            if (dom.empty()) return VL_NAME_E_NO_MAPPING;
            return TranslateName(dom.get(), VL_USER_NAME_NETBIOS_DOMAIN, VL_USER_NAME_DNS_DOMAIN, out);
          }
          case VL_USER_NAME_ACCOUNT: return UserOfSamOut(n, out);
          case VL_USER_NAME_GUID:
            if (FAILED(hr = crackOrFail(nb, DS_NT4_ACCOUNT_NAME, DS_UNIQUE_ID_NAME))) return hr;
            return CopyOut(a, out);
          case VL_USER_NAME_UPN:
            if (SUCCEEDED(Crack(nb, DS_NT4_ACCOUNT_NAME, DS_USER_PRINCIPAL_NAME, a)) && !a.empty()) return CopyOut(a, out);
            if (FAILED(hr = crackOrFail(nb, DS_NT4_ACCOUNT_NAME, DS_CANONICAL_NAME))) return hr;
            return upnFrom(n, a);
          case VL_USER_NAME_DISPLAY:
            if (FAILED(hr = crackOrFail(nb, DS_NT4_ACCOUNT_NAME, DS_DISPLAY_NAME))) return hr;
            return CopyOut(a, out);
          case VL_USER_NAME_SID: return SamToSid(nb, out);
          default: return VL_NAME_E_NO_MAPPING;
        }
      }
      case VL_USER_NAME_GUID:
      case VL_USER_NAME_UPN: {
        DWORD o = type == VL_USER_NAME_GUID ? DS_UNIQUE_ID_NAME : DS_USER_PRINCIPAL_NAME;
        switch (desired) {
          case VL_USER_NAME_NETBIOS_DOMAIN:
          case VL_USER_NAME_SAM:
          case VL_USER_NAME_ACCOUNT:
          case VL_USER_NAME_SID:
            if (FAILED(hr = crackOrFail(n, o, DS_NT4_ACCOUNT_NAME))) return hr;
            if (desired == VL_USER_NAME_NETBIOS_DOMAIN) return DomainOfSam(a, out);
            if (desired == VL_USER_NAME_SAM) return CopyOut(NetbiosForm(a), out);
            if (desired == VL_USER_NAME_ACCOUNT) return UserOfSamOut(a, out);
            return SamToSid(a, out);
          case VL_USER_NAME_DNS_DOMAIN:
            if (FAILED(hr = crackOrFail(n, o, DS_CANONICAL_NAME))) return hr;
            return BeforeSlash(a, out);
          case VL_USER_NAME_DISPLAY:
            if (FAILED(hr = crackOrFail(n, o, DS_DISPLAY_NAME))) return hr;
            return CopyOut(a, out);
          case VL_USER_NAME_UPN:  // from a GUID
            if (SUCCEEDED(Crack(n, o, DS_USER_PRINCIPAL_NAME, a))) return CopyOut(a, out);
            if (FAILED(hr = Crack(n, o, DS_CANONICAL_NAME, a))) return hr;
            if (FAILED(hr = Crack(n, o, DS_NT4_ACCOUNT_NAME, b))) return hr;
            return upnFrom(b, a);
          case VL_USER_NAME_GUID:  // from a UPN
            if (FAILED(hr = crackOrFail(n, o, DS_UNIQUE_ID_NAME))) return hr;
            return CopyOut(a, out);
          default: return VL_NAME_E_NO_MAPPING;
        }
      }
      case VL_USER_NAME_SID: {
        auto sid = vl::sec::Sid::Parse(n);
        if (!sid) return HRESULT_FROM_WIN32(ERROR_INVALID_SID);
        bool nt = sid->Authority() == 5;
        if (desired == VL_USER_NAME_SAM) return SidToSam(n, out);
        if (desired == VL_USER_NAME_VL) {
          if (nt) return VL_NAME_E_NO_MAPPING;
          return IsStandaloneMode() ? db::NameIndexSidToName(name, out) : _GetNameFromServer(name, out);
        }
        if (desired == VL_USER_NAME_GUID && !nt)
          return IsStandaloneMode() ? VL_NAME_E_NO_MAPPING : _GetGUIDFromServer(name, VL_USER_NAME_SID, out);
        CoStr sam;
        if (FAILED(hr = SidToSam(n, &sam))) return hr;
        if (sam.empty()) return VL_NAME_E_NO_MAPPING;
        return TranslateName(sam.get(), VL_USER_NAME_SAM, desired, out);
      }
      case VL_USER_NAME_VL:
        if (desired == VL_USER_NAME_GUID) return _GetGUIDFromServer(name, VL_USER_NAME_VL, out);
        if (desired == VL_USER_NAME_SID)
          return IsStandaloneMode() ? db::NameIndexNameToSid(name, out) : _GetSIDFromServer(name, out);
        return VL_NAME_E_NO_MAPPING;
      default:
        return VL_NAME_E_NO_MAPPING;
    }
  });
}

}  // namespace vlhost::names
