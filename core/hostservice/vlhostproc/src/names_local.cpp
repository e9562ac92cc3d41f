#include "names_local.h"

#include <openssl/evp.h>

#include <cstring>
#include <mutex>

#include "dbreg_set.h"
#include "names_parts.h"
#include "vlcommon/nameresult.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/com.h"
#include "vlplatform/error.h"
#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace vlhost::names {

using vl::EqualsNoCase;
using vl::sec::Sid;

namespace {

constexpr DWORD NERR_UserNotFound = 2221;

class CNoDomain : public IVLDomainInfo {
 public:
  std::u16string ComputerDnsDomain() override { return {}; }
  std::vector<DomainEntry> Domains() override { return {}; }
  std::vector<LocalProfile> Profiles() override { return {}; }
  DWORD LookupName(const std::u16string&, std::u16string&) override { return ERROR_NONE_MAPPED; }
  DWORD LookupSid(const std::u16string&, std::u16string&, std::u16string&) override { return ERROR_NONE_MAPPED; }
};

std::mutex g_domainLock;
std::shared_ptr<IVLDomainInfo>& DomainSlot() {
  static std::shared_ptr<IVLDomainInfo> slot;
  return slot;
}

HRESULT InvalidSid() { return HRESULT_FROM_WIN32(ERROR_INVALID_SID); }

}  // namespace

std::shared_ptr<IVLDomainInfo> DomainInfo() {
  std::lock_guard<std::mutex> g(g_domainLock);
  if (!DomainSlot()) DomainSlot() = std::make_shared<CNoDomain>();
  return DomainSlot();
}

void SetDomainInfo(std::shared_ptr<IVLDomainInfo> info) {
  std::lock_guard<std::mutex> g(g_domainLock);
  DomainSlot() = std::move(info);
}

LocalFacts ReadLocalFacts() {
  LocalFacts f;
  f.netbios = vl::W(vl::sec::AccountDomainName());
  std::u16string host = vl::W(vl::paths::MachineName());
  if (host.find(u'.') == std::u16string::npos) {
    std::u16string dom = DomainInfo()->ComputerDnsDomain();
    if (!dom.empty()) host += u"." + dom;
  }
  f.dns = host;
  Sid d = vl::sec::MachineDomain();
  if (d.IsValid()) f.domainSid = d.ToWString();
  return f;
}

bool IsProductUser(std::u16string_view s) {
  if (EqualsNoCase(s, u"Recovery")) return true;
  auto sid = Sid::Parse(s);
  return sid && !sid->SubAuthorities().empty() && sid->SubAuthorities()[0] == kProductSidSubAuthority;
}

CVLLocalNames::CVLLocalNames() {
  VL_TRACE_SCOPE("CVLLocalNames::CVLLocalNames");
  HRESULT hr = vl::Guard([&] { m_facts = ReadLocalFacts(); });
  (void)hr;
}

HRESULT CVLLocalNames::IsAccountDomainSid(std::u16string_view sid, bool& inDomain) const {
  inDomain = false;
  auto s = Sid::Parse(sid);
  if (!s) return InvalidSid();
  if (m_facts.domainSid.empty()) return S_OK;
  auto d = Sid::Parse(m_facts.domainSid);
  if (!d || s->Authority() != d->Authority()) return S_OK;
  const auto& a = s->SubAuthorities();
  const auto& b = d->SubAuthorities();
  if (a.size() <= b.size()) return S_OK;
  for (size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return S_OK;
  inDomain = true;
  return S_OK;
}

HRESULT CVLLocalNames::FullName(std::u16string_view account, WCHAR** out) const {
  return AccountFullName(account, out);
}

HRESULT CVLLocalNames::TranslateName(const WCHAR* name, DWORD type, DWORD desired, WCHAR** out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEmpty(name)) return E_INVALIDARG;
  return vl::Guard([&]() -> HRESULT {
    std::u16string_view n(name);
    const std::u16string& nb = m_facts.netbios;
    switch (type) {
      case VL_USER_NAME_UNKNOWN:
        switch (desired) {
          case VL_USER_NAME_NETBIOS_DOMAIN: return CopyOut(nb, out);
          case VL_USER_NAME_DNS_DOMAIN: return CopyOut(m_facts.dns, out);
          case VL_USER_NAME_SAM: return CopyOut(JoinName(nb, n), out);
          case VL_USER_NAME_ACCOUNT:
          case VL_USER_NAME_DISPLAY: return CopyOut(n, out);
          case VL_USER_NAME_SID: return db::VLName2Sid(name, out);
          default: return VL_NAME_E_LOCAL_TYPE;
        }
      case VL_USER_NAME_NETBIOS_DOMAIN:
        if (nb.empty() || !EqualsNoCase(n, nb)) return VL_NAME_E_NO_MAPPING;
        if (desired == VL_USER_NAME_NETBIOS_DOMAIN) return CopyOut(n, out);
        if (desired == VL_USER_NAME_DNS_DOMAIN) return CopyOut(m_facts.dns, out);
        return VL_NAME_E_LOCAL_TYPE;
      case VL_USER_NAME_DNS_DOMAIN:
        if (m_facts.dns.empty() || !EqualsNoCase(n, m_facts.dns)) return VL_NAME_E_NO_MAPPING;
        if (desired == VL_USER_NAME_NETBIOS_DOMAIN) return CopyOut(nb, out);
        if (desired == VL_USER_NAME_DNS_DOMAIN) return CopyOut(n, out);
        return VL_NAME_E_LOCAL_TYPE;
      case VL_USER_NAME_SAM: {
        std::u16string dom = DomainPart(NetbiosForm(n, m_facts));
        if (dom.empty() || !EqualsNoCase(dom, nb)) return VL_NAME_E_NO_MAPPING;
        switch (desired) {
          case VL_USER_NAME_NETBIOS_DOMAIN: return CopyOut(nb, out);
          case VL_USER_NAME_DNS_DOMAIN: return CopyOut(m_facts.dns, out);
          case VL_USER_NAME_SAM: return CopyOut(n, out);
          case VL_USER_NAME_ACCOUNT: return UserOfSamOut(n, out);
          case VL_USER_NAME_GUID: {
            CoStr sid;
            HRESULT hr = LocalSam2Sid(n, &sid);
            if (FAILED(hr)) return hr;
            return LocalAccountGuid(sid.str(), out);
          }
          case VL_USER_NAME_DISPLAY: {
            std::u16string user;
            if (!UserOfSam(n, user)) return E_INVALIDARG;
            return FullName(user, out);
          }
          case VL_USER_NAME_SID: return LocalSam2Sid(n, out);
          default: return VL_NAME_E_LOCAL_TYPE;
        }
      }
      case VL_USER_NAME_GUID:
        return VL_NAME_E_LOCAL_TYPE;
      case VL_USER_NAME_SID: {
        if (IsProductUser(n)) {
          CoStr user;
          HRESULT hr = db::VLSid2Name(name, &user);
          if (FAILED(hr)) return hr;
          return CopyOut(JoinName(nb, user.str()), out);
        }
        if (m_facts.domainSid.empty()) return VL_NAME_E_NO_MAPPING;
        bool inDomain = false;
        HRESULT hr = IsAccountDomainSid(n, inDomain);
        if (FAILED(hr)) return hr;
        if (!inDomain) return VL_NAME_E_NO_MAPPING;
        if (desired == VL_USER_NAME_SID) return CopyOut(n, out);
        if (desired == VL_USER_NAME_GUID) return LocalAccountGuid(n, out);
        if (desired != VL_USER_NAME_NETBIOS_DOMAIN && desired != VL_USER_NAME_SAM &&
            desired != VL_USER_NAME_ACCOUNT && desired != VL_USER_NAME_DISPLAY)
          return VL_NAME_E_LOCAL_TYPE;
        auto acct = vl::sec::LookupAccountBySid(*Sid::Parse(n));
        if (!acct) return HRESULT_FROM_WIN32(ERROR_NONE_MAPPED);
        std::u16string d = vl::W(acct->domain), a = vl::W(acct->name);
        if (desired == VL_USER_NAME_NETBIOS_DOMAIN) return CopyOut(d, out);
        if (desired == VL_USER_NAME_SAM) return CopyOut(JoinName(d, a), out);
        if (desired == VL_USER_NAME_ACCOUNT) return CopyOut(a, out);
        return FullName(a, out);
      }
      default:
        return VL_NAME_E_NO_MAPPING;
    }
  });
}

HRESULT CVLLocalNames::IsLocal(const WCHAR* name, DWORD type) const {
  if (IsEmpty(name)) return E_INVALIDARG;
  std::u16string_view n(name);
  switch (type) {
    case VL_USER_NAME_UNKNOWN: return S_OK;
    case VL_USER_NAME_NETBIOS_DOMAIN: return !m_facts.netbios.empty() && EqualsNoCase(n, m_facts.netbios) ? S_OK : S_FALSE;
    case VL_USER_NAME_DNS_DOMAIN: return !m_facts.dns.empty() && EqualsNoCase(n, m_facts.dns) ? S_OK : S_FALSE;
    case VL_USER_NAME_SAM: {
      std::u16string dom = DomainPart(n);
      return !dom.empty() && EqualsNoCase(dom, m_facts.netbios) ? S_OK : S_FALSE;
    }
    case VL_USER_NAME_GUID:
    case VL_USER_NAME_UPN:
    case VL_USER_NAME_VL: return S_FALSE;
    case VL_USER_NAME_SID: {
      if (IsProductUser(n)) return S_OK;
      bool inDomain = false;
      HRESULT hr = IsAccountDomainSid(n, inDomain);
      if (FAILED(hr)) return hr;
      return inDomain ? S_OK : S_FALSE;
    }
    default: return VL_NAME_E_NO_MAPPING;
  }
}

std::u16string NetbiosForm(std::u16string_view name) { return NetbiosForm(name, ReadLocalFacts()); }

std::u16string NetbiosForm(std::u16string_view name, const LocalFacts& f) {
  if (name.find(u'@') != std::u16string_view::npos) return std::u16string(name);
  std::u16string dom = DomainPart(name);
  if (dom.find(u'.') == std::u16string::npos) return std::u16string(name);
  std::u16string nb;
  if (EqualsNoCase(dom, f.dns)) nb = f.netbios;
  if (nb.empty())
    for (const auto& d : DomainInfo()->Domains())
      if (EqualsNoCase(dom, d.dns)) {
        nb = d.netbios;
        break;
      }
  if (nb.empty()) return std::u16string(name);
  return nb + u"\\" + AccountPart(name);
}

HRESULT DomainOfSam(std::u16string_view name, WCHAR** out) { return CopyOut(DomainPart(NetbiosForm(name)), out); }

HRESULT UserOfSamOut(std::u16string_view name, WCHAR** out) {
  *out = nullptr;
  std::u16string user;
  if (!UserOfSam(name, user)) return E_INVALIDARG;
  return CopyOut(user, out);
}

HRESULT SamToSid(std::u16string_view name, WCHAR** sid) {
  *sid = nullptr;
  HRESULT hr;
  std::u16string domainSid;
  if (auto s = vl::sec::LookupSidByName(vl::U8(name)))
    hr = CopyOut(s->ToWString(), sid);
  else if (DomainInfo()->LookupName(std::u16string(name), domainSid) == ERROR_SUCCESS && !domainSid.empty())
    hr = CopyOut(domainSid, sid);
  else
    hr = GetSIDFromProfiles(name, sid);
  if (hr == HRESULT_FROM_WIN32(ERROR_NONE_MAPPED)) return VL_NAME_E_NO_MAPPING;
  if (FAILED(hr)) return VL_NAME_E_NO_DC;
  return hr;
}

HRESULT SidToSam(std::u16string_view sid, WCHAR** name) {
  *name = nullptr;
  auto s = Sid::Parse(sid);
  if (!s) return VL_NAME_E_NO_DC;  // every failure other than "none mapped"
  if (auto acct = vl::sec::LookupAccountBySid(*s)) return CopyOut(JoinName(vl::W(acct->domain), vl::W(acct->name)), name);
  std::u16string d, a;
  DWORD err = DomainInfo()->LookupSid(std::u16string(sid), d, a);
  if (err == ERROR_SUCCESS) return CopyOut(JoinName(d, a), name);
  return err == ERROR_NONE_MAPPED ? VL_NAME_E_NO_MAPPING : VL_NAME_E_NO_DC;
}

HRESULT LocalSam2Sid(std::u16string_view name, WCHAR** sid) {
  HRESULT hr = SamToSid(name, sid);
  if (SUCCEEDED(hr)) return hr;
  std::u16string acct = AccountPart(name);
  return db::VLName2Sid(acct.c_str(), sid);
}

HRESULT GetSIDFromProfiles(std::u16string_view name, WCHAR** sid) {
  VL_TRACE_SCOPE("GetSIDFromProfiles");
  *sid = nullptr;
  std::u16string dom = DomainPart(NetbiosForm(name));
  if (EqualsNoCase(dom, vl::W(vl::sec::AccountDomainName()))) {
    _vlScope.Trace(0, "Local user, the SID must be resolved by LookupAccountName...");
    return HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER);
  }
  auto info = DomainInfo();
  std::u16string asWritten = DomainPart(name);
  std::optional<Sid> domainSid;
  for (const auto& d : info->Domains())
    if (EqualsNoCase(d.netbios, asWritten)) {
      domainSid = d.sid;
      break;
    }
  if (!domainSid) return HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER);
  _vlScope.TraceW(0, "Domain SID %ls", domainSid->ToWString().c_str());
  std::u16string acct = AccountPart(name);
  std::u16string acctDotDomain = acct + u"." + asWritten;
  for (const auto& p : info->Profiles()) {
    auto ps = Sid::Parse(p.sid);
    if (!ps || ps->SubAuthorities().empty()) continue;
    std::vector<uint32_t> subs(ps->SubAuthorities().begin(), ps->SubAuthorities().end() - 1);
    if (!(Sid(ps->Authority(), subs) == *domainSid)) continue;
    size_t cut = p.imagePath.find_last_of(u"\\/");
    std::u16string folder = cut == std::u16string::npos ? std::u16string() : p.imagePath.substr(cut + 1);
    if (EqualsNoCase(folder, acct) || EqualsNoCase(folder, acctDotDomain)) {
      _vlScope.Trace(0, "It looks like we got the SID!!!");
      return CopyOut(p.sid, sid);
    }
  }
  return HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER);
}

HRESULT NETBIOSDomain2DNSDomain(std::u16string_view netbios, WCHAR** dns) {
  *dns = nullptr;
  auto info = DomainInfo();
  for (const auto& d : info->Domains())
    if (EqualsNoCase(d.netbios, netbios) && !d.dns.empty()) return CopyOut(d.dns, dns);
  return VL_NAME_E_NO_DC;
}

HRESULT LocalAccountGuid(std::u16string_view sid, WCHAR** guid) {
  *guid = nullptr;
  std::vector<uint8_t> bytes;
  for (char16_t c : sid) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr)) return NTE_FAIL;
  if (len < 16) return E_UNEXPECTED;
  GUID g = vl::GuidFromMemoryBytes(md);
  return StringFromCLSID(g, guid);
}

HRESULT AccountFullName(std::u16string_view account, WCHAR** out) {
  *out = nullptr;
  auto pw = vl::sec::PasswdByName(vl::U8(account));
  if (!pw) return HRESULT_FROM_WIN32(NERR_UserNotFound);
  std::string gecos = pw->gecos.substr(0, pw->gecos.find(','));
  return CopyOut(vl::W(gecos), out);
}

}  // namespace vlhost::names
