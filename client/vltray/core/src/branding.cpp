// Branded texts, product information, edition probes and the host name.
#include "vltraycore/branding.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace vltray {

namespace {

// Guards every global below; the string map and both edition answers are read and written only
// under it.
std::mutex g_lock;
std::string g_stringsPath;
// Set after the first load attempt even when the read fails, so a missing file is not read again
// on each call until SetAgentStringsFile or ResetBrandingCaches clears it.
bool g_loaded = false;
std::map<UINT, std::u16string> g_strings;
// Unknown until the first probe; after that the registry is not asked again.
vlcore::VLTriState g_ad = vlcore::VLTriState::Unknown;
vlcore::VLTriState g_ostrel = vlcore::VLTriState::Unknown;

// For an executable at /opt/v/bin/vltray this yields /opt/v/bin/../share/veltrane/vltray.strings;
// with no slash in the path it starts from ".".
std::string DefaultStringsFile() {
  std::string exe = vl::paths::ExecutablePath();
  size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  return dir + "/../share/veltrane/vltray.strings";
}

// The search resumes after the inserted value, so a value that itself contains the tag is not
// replaced again and the loop cannot run forever. For example, "<<%PN%>> x" with value "A" next
// searches from index 1.
void ReplaceAll(std::u16string& text, std::u16string_view tag, const std::u16string& value) {
  for (size_t at = text.find(tag); at != std::u16string::npos; at = text.find(tag, at + value.size()))
    text.replace(at, tag.size(), value);
}

// True at the first listed name that opens as a product subkey under HKLM in the 64-bit view;
// false when none opens, including for an empty list.
bool AnyProductKey(std::initializer_list<const char16_t*> names) {
  for (const char16_t* name : names) {
    vl::RegKey key;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, std::u16string(vlcore::kProductsKey) + name,
                         vl::KEY_READ | vl::KEY_WOW64_64KEY, key) == ERROR_SUCCESS)
      return true;
  }
  return false;
}

// The registry probe runs outside the lock, so concurrent first callers may each probe; the later
// store wins.
bool Cached(vlcore::VLTriState& cache, std::initializer_list<const char16_t*> names) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (cache != vlcore::VLTriState::Unknown) return cache == vlcore::VLTriState::Yes;
  }
  bool yes = AnyProductKey(names);
  std::lock_guard<std::mutex> g(g_lock);
  cache = yes ? vlcore::VLTriState::Yes : vlcore::VLTriState::No;
  return yes;
}

}  // namespace

// Only the strings are dropped; the edition answers stay cached.
void SetAgentStringsFile(std::string path) {
  std::lock_guard<std::mutex> g(g_lock);
  g_stringsPath = std::move(path);
  g_loaded = false;
  g_strings.clear();
}

std::string AgentStringsFile() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_stringsPath.empty() ? DefaultStringsFile() : g_stringsPath;
}

void ResetBrandingCaches() {
  std::lock_guard<std::mutex> g(g_lock);
  g_loaded = false;
  g_strings.clear();
  g_ad = g_ostrel = vlcore::VLTriState::Unknown;
}

// The value carries over between steps, and both the maker and company tags take kBrandMaker. For
// example, with a product name "X" and no short name, "<<%SP%>>" also becomes "X".
void ApplyBranding(std::u16string& text) {
  std::u16string value;
  const struct {
    UINT id;
    std::u16string_view tag;
  } steps[] = {{kBrandProductName, u"<<%PN%>>"}, {kBrandShortName, u"<<%SP%>>"}, {kBrandMaker, u"<<%MA%>>"},
               {kBrandMaker, u"<<%CO%>>"}};
  for (const auto& step : steps) {
    std::u16string s = CBranding::LoadString(step.id);
    if (!s.empty()) value = std::move(s);
    ReplaceAll(text, step.tag, value);
  }
}

std::u16string LoadBrandedString(UINT id) {
  VL_TRACE_SCOPE("LoadBrandedString");
  std::u16string text;
  {
    // Read before taking g_lock, because AgentStringsFile locks the same non-recursive mutex.
    std::string path = AgentStringsFile();
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_loaded) {
      if (!VlLoadStringsFile(vl::W(path), g_strings, 0xFFFF))
        _vlScope.Trace(0, "Cannot read the agent's strings %s", path.c_str());
      g_loaded = true;
    }
    auto it = g_strings.find(id);
    if (it == g_strings.end()) return {};
    // Copied out so that branding runs after the lock is released.
    text = it->second;
  }
  ApplyBranding(text);
  return text;
}

// Without the branding key name, or when the product key does not open, every field keeps its
// default.
CProductInfo::CProductInfo() {
  VL_TRACE_SCOPE("CProductInfo::CProductInfo");
  std::u16string sub = CBranding::LoadString(kBrandProductKey);
  vl::RegKey key;
  if (sub.empty() || vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, std::u16string(vlcore::kProductsKey) + sub,
                                      vl::KEY_READ | vl::KEY_WOW64_64KEY, key) != ERROR_SUCCESS) {
    _vlScope.Trace(0, "No product key");
    return;
  }
  auto text = [&](const char16_t* name, std::u16string& out) {
    std::u16string v;
    // A value that cannot be read, or that has 260 or more characters, leaves the field unchanged.
    if (key.QueryString(name, v) == ERROR_SUCCESS && v.size() < 260) out = std::move(v);
  };
  text(u"ProductCaption", caption);
  text(u"ProductCaption1", caption1);
  text(u"ProductSoloID", soloId);
  text(u"Version", version);
  DWORD flag = 0;
  // An explicit Portable value decides; only when it is absent does the presence of the other
  // product's key decide.
  if (key.QueryDword(u"Portable", flag) == ERROR_SUCCESS)
    portable = flag != 0;
  else
    portable = AnyProductKey({u"Corvane Shieldkit Keystead Manager"});
}

bool IsADProductInstalled() {
  return Cached(g_ad, {u"Ostrel AD Workstation", u"Ostrel AD Kiosk", u"Ostrel AD Server"});
}

bool IsOstrelProductInstalled() {
  return Cached(g_ostrel, {u"Ostrel Workstation", u"Ostrel Kiosk", u"Ostrel Mobile Enrollment", u"Ostrel Voze",
                           u"Ostrel Server"});
}

CHostName::CHostName(COMPUTER_NAME_FORMAT format) {
  // The buffer is zeroed and one byte is held back, so the result stays NUL-terminated even if the
  // name is truncated.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) vl::ThrowHr(vl::HResultFromErrno(errno));
  std::string name = buf;
  // Only the fully qualified and domain forms keep the dots; for "pc1.corp.lan", the host forms
  // give "pc1".
  bool full = format != ComputerNameNetBIOS && format != ComputerNamePhysicalNetBIOS &&
              format != ComputerNameDnsHostname && format != ComputerNamePhysicalDnsHostname;
  if (!full) name = name.substr(0, name.find('.'));
  // The domain forms give "corp.lan" from "pc1.corp.lan", and an empty name when there is no dot.
  if (format == ComputerNameDnsDomain || format == ComputerNamePhysicalDnsDomain) {
    size_t dot = name.find('.');
    name = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  }
  name_ = vl::W(name);
}

}  // namespace vltray
