// The local step of the name translator: what this computer knows by itself.
//
// Mapping to this system: the NetBIOS computer name is vl::sec::AccountDomainName(), the
// DNS computer name the host name (with the domain of the domain seam appended when the
// host name has no dot), the account-domain SID vl::sec::MachineDomain(); accounts are the
// passwd and group entries (vlplatform/identity.h), full names the first GECOS field.
// Domain membership (primary and trusted domains, profiles of domain users who logged on
// here) comes through IVLDomainInfo, whose default is "no domain".
//
// Product users: "Recovery" and every SID whose first sub-authority is 0xA16C724D.
// A SID is of the account domain when it has the domain's authority and sub-authorities
// followed by at least one more (compared sub-authority by sub-authority, not as text).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "vlplatform/security.h"
#include "vlplatform/types.h"

namespace vlhost::names {

constexpr uint32_t kProductSidSubAuthority = 0xA16C724D;

struct DomainEntry {
  std::u16string netbios;  // NetBIOS name of the domain
  std::u16string dns;      // DNS name of the domain
  vl::sec::Sid sid;
};
struct LocalProfile {
  std::u16string sid;        // the profile's SID string
  std::u16string imagePath;  // its folder, '\' or '/' separated
};

class IVLDomainInfo {
 public:
  virtual ~IVLDomainInfo() = default;
  // The computer's DNS domain; "" when the computer is in no domain.
  virtual std::u16string ComputerDnsDomain() = 0;
  // The primary domain first, then the trusted domains; empty when in no domain.
  virtual std::vector<DomainEntry> Domains() = 0;
  // Profiles of users who logged on to this computer.
  virtual std::vector<LocalProfile> Profiles() = 0;
  // Account lookups in the domains: Win32 errors, ERROR_NONE_MAPPED for an unknown name.
  virtual DWORD LookupName(const std::u16string& samName, std::u16string& sid) = 0;
  virtual DWORD LookupSid(const std::u16string& sid, std::u16string& domain, std::u16string& account) = 0;
};
// The domain seam in use (process-wide); the default knows no domain.
std::shared_ptr<IVLDomainInfo> DomainInfo();
// nullptr restores the default.
void SetDomainInfo(std::shared_ptr<IVLDomainInfo> info);

struct LocalFacts {
  std::u16string netbios;
  std::u16string dns;
  std::u16string domainSid;  // "" when unknown
};
// The facts of this computer.
LocalFacts ReadLocalFacts();

bool IsProductUser(std::u16string_view sidOrName);

class CVLLocalNames {
 public:
  CVLLocalNames();
  explicit CVLLocalNames(LocalFacts facts) : m_facts(std::move(facts)) {}
  virtual ~CVLLocalNames() = default;

  HRESULT TranslateName(const WCHAR* name, DWORD type, DWORD desired, WCHAR** out) const;
  HRESULT IsLocal(const WCHAR* name, DWORD type) const;
  const LocalFacts& Facts() const { return m_facts; }
  // The domain SID is a proper prefix of sid; an error when sid does not parse.
  HRESULT IsAccountDomainSid(std::u16string_view sid, bool& inDomain) const;

 private:
  HRESULT FullName(std::u16string_view account, WCHAR** out) const;
  LocalFacts m_facts;
};

// The NetBIOS form of a type-3 name: a dotted domain part is replaced by the NetBIOS name
// of that DNS domain (the computer's own, or one the domain seam knows).
std::u16string NetbiosForm(std::u16string_view name);
std::u16string NetbiosForm(std::u16string_view name, const LocalFacts& facts);
// The domain part of the NetBIOS form; S_FALSE and no string when empty.
HRESULT DomainOfSam(std::u16string_view name, WCHAR** out);
// The text after the first backslash; E_INVALIDARG without one.
HRESULT UserOfSamOut(std::u16string_view name, WCHAR** out);

HRESULT SamToSid(std::u16string_view name, WCHAR** sid);
HRESULT SidToSam(std::u16string_view sid, WCHAR** name);
HRESULT LocalSam2Sid(std::u16string_view name, WCHAR** sid);
HRESULT GetSIDFromProfiles(std::u16string_view name, WCHAR** sid);
HRESULT NETBIOSDomain2DNSDomain(std::u16string_view netbios, WCHAR** dns);
// "{...}" of the first 16 bytes of SHA-1 over the SID string's UTF-16LE bytes.
HRESULT LocalAccountGuid(std::u16string_view sid, WCHAR** guid);
// The full name (first GECOS field) of a local account.
HRESULT AccountFullName(std::u16string_view account, WCHAR** out);

}  // namespace vlhost::names
