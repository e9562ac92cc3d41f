/*
 * Builds the status snapshot that WriteStatusEvents writes as information events. The snapshot
 * covers the authentication policies read through the GPO settings provider, the enable state of
 * the application-control plug-ins listed in the registry, and the installed products with their
 * versions. FinalConstruct binds the client API, creates the policy controller and records the
 * process-wide application name; FinalRelease undoes the first two. Each event runs as its own
 * Step, so one failing builder skips only its event. The plug-in and product events lay out their
 * lines with ColumnTable: a Measure pass over the captions finds the widest, then an Append pass
 * pads each caption to it.
 */
#include "statusevents.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "vleventlog.h"
#include "vlcommon/eventlog.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/appcontrol.h"
#include "vlplatform/bstr.h"
#include "vlplatform/error.h"
#include "vlplatform/module.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vlplatform/variant.h"

namespace vleventlog {

namespace {

constexpr char16_t kManagerProduct[] = u"SOFTWARE\\Veltrane\\Products\\Corvane Shieldkit Keystead Manager";
constexpr char16_t kAddonProduct[] = u"SOFTWARE\\Veltrane\\Products\\Mk Enterprise Addon";
constexpr char16_t kKioskProduct[] = u"SOFTWARE\\Veltrane\\Products\\Mk Kiosk";
// Longest string value or subkey name, in UTF-16 units, that ReadString and SubkeyNames accept;
// longer ones are dropped, not truncated.
constexpr size_t kMaxValueChars = 259;

// The process's application name, set at every creation.
std::mutex g_appLock;
// Written by SetApplicationName at each object creation and copied out by ApplicationName, both
// under g_appLock, so a creation and a concurrent read never touch the string at once.
std::u16string g_appName;

void SetApplicationName() {
  std::lock_guard<std::mutex> g(g_appLock);
  g_appName = vl::GuidToWString(VL_DEFAULT_LOG_APPLICATION);
}

std::u16string ApplicationName() {
  std::lock_guard<std::mutex> g(g_appLock);
  return g_appName;
}

// Product answers, cached for the process.
vlcore::VLTriState g_manager = vlcore::VLTriState::Unknown;
vlcore::VLTriState g_addon = vlcore::VLTriState::Unknown;
vlcore::VLTriState g_kiosk = vlcore::VLTriState::Unknown;
// Guards the three caches above, which WriteStatusEvents passes by reference to the product
// checks.
std::mutex g_productLock;

// One credential: its mask bit, a string id, and the text that CredentialName puts into event
// strings.
struct Credential {
  uint64_t bit;
  UINT stringId;
  const char16_t* text;
};
// The module's credential strings (by mask bit, with their string ids).
constexpr Credential kCredentials[] = {
    {0x1, 11, u"Password"},           {0x2, 12, u"Fingerprint"},
    {0x4, 13, u"PKI Smart card"},     {0x8, 15, u"Self Password Recovery"},
    {0x10, 14, u"Face"},              {0x20, 18, u"Contactless Writable card"},
    {0x40, 16, u"Recovery"},          {0x80, 17, u"PIN"},
    {0x100, 19, u"Contactless ID card"}, {0x200, 20, u"Bluetooth"},
};

// Linear search by exact bit; a bit outside the table, e.g. 0x400, gives "Unknown credential(400)"
// in upper-case hex without a prefix.
std::u16string CredentialName(uint64_t bit) {
  for (const Credential& c : kCredentials)
    if (c.bit == bit) return c.text;
  return vl::W(vl::Format("Unknown credential(%llX)", static_cast<unsigned long long>(bit)));
}

// A REG_SZ or REG_EXPAND_SZ of at most 259 characters ending with its terminator; an
// empty value is an empty string.
bool ReadString(const vl::RegKey& key, std::u16string_view name, std::u16string& out) {
  DWORD type = vl::REG_NONE;
  std::vector<uint8_t> data;
  if (key.QueryValue(name, &type, &data) != ERROR_SUCCESS) return false;
  if (type != vl::REG_SZ && type != vl::REG_EXPAND_SZ) return false;
  size_t n = data.size();
  if (n == 0) {
    out.clear();
    return true;
  }
  // Rejects odd byte counts, more than 520 bytes (259 characters plus terminator) and data whose
  // last code unit is not zero. E.g. "ab" stored as 6 bytes passes and gives n / 2 - 1 = 2
  // characters.
  if (n % 2 != 0 || n > (kMaxValueChars + 1) * 2 || data[n - 1] != 0 || data[n - 2] != 0) return false;
  out.assign(reinterpret_cast<const char16_t*>(data.data()), n / 2 - 1);
  // Cuts at the first embedded null, so stored "a\0b" reads as "a".
  out.resize(vl::WcsLen(out.c_str()));
  return true;
}

std::vector<std::u16string> SubkeyNames(const vl::RegKey& key) {
  std::vector<std::u16string> names;
  std::u16string name;
  // Enumerates from index 0 until EnumKey returns anything but success, so the first error of any
  // kind also ends the list.
  for (DWORD i = 0; key.EnumKey(i, name) == ERROR_SUCCESS; ++i)
    if (name.size() <= kMaxValueChars) names.push_back(name);
  return names;
}

HRESULT Log(Ivleventlog& log, const std::u16string& app, DWORD category, DWORD eventId,
            std::vector<const WCHAR*> strings) {
  // Level 0 is never above the DWORD log level that LogEventExt compares it with, so status events
  // are not filtered. Type 4 maps to descriptor level 4 and syslog severity info. No raw data is
  // passed, and every caller here ignores the result.
  return log.LogEvent(app.c_str(), 0, 4, category, eventId, static_cast<DWORD>(strings.size()), strings.data(), 0,
                      nullptr);
}

// One event's own step: its failures end it and nothing else.
template <class F>
void Step(const char* what, F&& f) {
  // The lambda always yields S_OK, so a failure can only come from Guard itself; it is traced and
  // dropped, and WriteStatusEvents moves on to the next step.
  HRESULT hr = vl::Guard([&] {
    f();
    return S_OK;
  });
  if (FAILED(hr)) {
    VL_TRACE_SCOPE("CLogStatusEvents::Step");
    _vlScope.Trace(0, "%s: 0x%08X", what, static_cast<unsigned>(hr));
  }
}

// ---- application control ----------------------------------------------------------------

using PluginMap = std::map<std::u16string, std::u16string>;  // ordered by UTF-16 code units

PluginMap CollectPlugins() {
  PluginMap plugins;
  vl::RegKey key;
  // A missing key gives an empty map, and so no application-control event.
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kAppControlKey, vl::KEY_READ, key) != ERROR_SUCCESS) return plugins;
  for (const std::u16string& name : SubkeyNames(key)) {
    CLSID clsid;
    // Only subkeys named by parseable CLSID text count; the map is keyed by that subkey name, so
    // the event lists plug-ins in its code-unit order.
    if (FAILED(CLSIDFromString(name.c_str(), &clsid))) continue;
    vl::RegKey sub;
    std::u16string path;
    // The default (unnamed) value holds the module path; a subkey without a readable one is
    // skipped.
    if (key.OpenSubKey(name, vl::KEY_READ, sub) == ERROR_SUCCESS && ReadString(sub, u"", path)) plugins[name] = path;
  }
  return plugins;
}

// Loads the plug-in module by its absolute path and creates its element. A module that
// gave an element stays loaded for the process; one that did not is freed.
HRESULT CreateElement(const std::u16string& path, const std::u16string& clsidText, vl::ComPtr<IVLWKUIElement>& out) {
  VL_TRACE_SCOPE("IVLWKElementUIWrapper::CreateInstance");
  _vlScope.TraceW(0, "Loading %ls [%ls]", clsidText.c_str(), path.c_str());
  CLSID clsid;
  HRESULT hr = CLSIDFromString(clsidText.c_str(), &clsid);
  if (FAILED(hr)) return hr;
  vl::Module module;
  hr = vl::LoadModule(vl::U8(path), module);
  if (FAILED(hr)) return hr;
  // The entry point is looked up by name; a module without it fails with ERROR_PROC_NOT_FOUND.
  auto getClass = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(module.Proc("DllGetClassObject"));
  if (!getClass) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  vl::ComPtr<IClassFactory> factory;
  hr = getClass(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf()));
  if (FAILED(hr)) return hr;
  if (!factory) return E_NOINTERFACE;
  hr = factory->CreateInstance(nullptr, IID_IVLWKUIElement, reinterpret_cast<void**>(out.GetAddressOf()));
  // The factory is released before the module is detached; the created element is held by out
  // alone.
  factory.Reset();
  // A success with a null pointer becomes E_NOINTERFACE, so on S_OK out is never null.
  if (SUCCEEDED(hr) && !out) hr = E_NOINTERFACE;
  if (FAILED(hr)) {
    out.Reset();
    return hr;
  }
  (void)module.Detach();  // kept for the process
  return S_OK;
}

// The caption (property 3) when it is a non-null BSTR.
bool Caption(IVLWKUIElement& element, std::u16string& caption) {
  vl::Variant v;
  // SysStringLen keeps any embedded nulls in the caption; a failed call, a non-BSTR or a null BSTR
  // gives false and leaves caption unchanged.
  bool ok = SUCCEEDED(element.GetProperty(VLWK_PROPERTY_CAPTION, &v)) && v.vt == VT_BSTR && v.bstrVal;
  if (ok) caption.assign(v.bstrVal, SysStringLen(v.bstrVal));
  return ok;
}

const char16_t* StateText(DWORD state) {
  // 0 and 1 read as Enabled, 2 and 3 as Disabled, 4 and above as Unknown.
  if (state <= 1) return u"Enabled";
  if (state <= 3) return u"Disabled";
  return u"Unknown";
}

void AppControlEvent(Ivleventlog& log, const std::u16string& app) {
  PluginMap plugins = CollectPlugins();
  ColumnMeasurer measurer;
  ColumnTable table(&measurer);
  // First pass: measures the caption of each plug-in that loads, exposes IVLWKAppControlState and
  // has a caption, so the widest is known before any line is padded.
  for (const auto& [name, path] : plugins) {
    vl::ComPtr<IVLWKUIElement> element;
    vl::ComPtr<IVLWKAppControlState> state;
    std::u16string caption;
    if (SUCCEEDED(CreateElement(path, name, element)) && SUCCEEDED(element.As(&state)) && Caption(*element, caption))
      table.Measure(caption);
  }
  // Second pass creates each element again and appends one line per qualifying plug-in; a state
  // that cannot be read still gets a line reading Unknown.
  for (const auto& [name, path] : plugins) {
    vl::ComPtr<IVLWKUIElement> element;
    vl::ComPtr<IVLWKAppControlState> state;
    if (FAILED(CreateElement(path, name, element)) || FAILED(element.As(&state))) continue;
    const char16_t* text = u"Unknown";
    DWORD value = 0;
    if (SUCCEEDED(state->GetState(&value))) text = StateText(value);
    std::u16string caption;
    if (Caption(*element, caption)) table.Append(caption, std::u16string(u"\t") + text + u"\n");
  }
  // Written as a single insert, and only when at least one line was appended.
  if (!table.Text().empty()) Log(log, app, kStatusCategory, kAppControlEventId, {table.Text().c_str()});
}

// ---- installed products ------------------------------------------------------------------

struct Product {
  std::u16string caption;
  bool hasVersion = false;
  std::u16string version;
};

void ProductsEvent(Ivleventlog& log, const std::u16string& app) {
  vl::RegKey key;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kProductsKey, vl::KEY_READ, key) != ERROR_SUCCESS) return;
  std::vector<Product> products;
  for (const std::u16string& name : SubkeyNames(key)) {
    vl::RegKey sub;
    if (key.OpenSubKey(name, vl::KEY_READ, sub) != ERROR_SUCCESS) continue;
    std::u16string id;
    int number = 0;
    // ProductSoloID must start with a nonzero integer: "12" and "12x" pass, while "0" and "x" skip
    // the product.
    if (!ReadString(sub, u"ProductSoloID", id) || std::sscanf(vl::U8(id).c_str(), "%d", &number) != 1 || number == 0)
      continue;
    Product p;
    // A product without a caption is left out; Version is optional.
    if (!ReadString(sub, u"ProductCaption", p.caption)) continue;
    p.hasVersion = ReadString(sub, u"Version", p.version);
    products.push_back(std::move(p));
  }
  ColumnMeasurer measurer;
  ColumnTable table(&measurer);
  for (const Product& p : products) table.Measure(p.caption);
  // A product without a version ends its line with just the newline.
  for (const Product& p : products) table.Append(p.caption, p.hasVersion ? u"\tv." + p.version + u"\n" : u"\n");
  if (!table.Text().empty()) Log(log, app, kStatusCategory, kProductsEventId, {table.Text().c_str()});
}

// East Asian wide and fullwidth ranges.
bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool IsZeroWidth(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         c == 0xFEFF;
}

}  // namespace

// ---- text ----------------------------------------------------------------------------------

unsigned ColumnMeasurer::Width(std::u16string_view text) const {
  unsigned width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one is one code point: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600, which is wide and counts 2. A lone surrogate counts 1.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    width += IsZeroWidth(c) ? 0 : IsWide(c) ? 2 : 1;
  }
  return width;
}

std::u16string MaskText(uint64_t mask) {
  std::u16string text;
  int bits = 0;
  // Bits go from lowest to highest, so mask 0x5 gives "(Password AND PKI Smart card)". One bit
  // gives its name bare, and 0 gives an empty string.
  for (int i = 0; i < 64; ++i) {
    uint64_t bit = uint64_t{1} << i;
    if (!(mask & bit)) continue;
    if (bits++) text += u" AND ";
    text += CredentialName(bit);
  }
  return bits >= 2 ? u"(" + text + u")" : text;
}

void PolicyStrings(const std::vector<uint64_t>& masks, std::u16string& readable, std::u16string& raw) {
  readable.clear();
  raw.clear();
  // Masks {0x5, 0x80} give readable "(Password AND PKI Smart card) OR PIN" and raw
  // "0x0000000000000005,0x0000000000000080"; no masks leave both empty.
  for (uint64_t mask : masks) {
    if (!readable.empty()) readable += u" OR ";
    readable += MaskText(mask);
    if (!raw.empty()) raw += u",";
    raw += vl::W(vl::Format("0x%016llX", static_cast<unsigned long long>(mask)));
  }
}

void ColumnTable::Measure(std::u16string_view caption) {
  if (!m_measurer) return;
  std::u16string c(caption);
  // The colon is counted here just as Append adds it, so measured and padded widths agree.
  c += u":";
  m_widest = std::max(m_widest, m_measurer->Width(c));
}

void ColumnTable::Append(std::u16string_view caption, std::u16string_view rest) {
  m_text += m_text.empty() ? u"   " : u"    ";
  // E.g. captions "AB" and "ABCD" measure a widest of 5, so "AB:" gets two spaces; a caption wider
  // than any measured one gets none.
  std::u16string c(caption);
  c += u":";
  // The widest caption bounds the padding, so it always ends.
  if (m_measurer)
    while (m_measurer->Width(c) < m_widest) c += u" ";
  m_text += c;
  m_text += rest;
}

// ---- the object -----------------------------------------------------------------------------

HRESULT CLogStatusEvents::FinalConstruct() {
  VL_TRACE_SCOPE("CLogStatusEvents::FinalConstruct");
  // Created before anything can fail, so m_controller is set whenever FinalConstruct has run.
  m_controller = std::make_unique<CGetGpoSettingsController>();
  HRESULT hr = BindClientApi(m_client);
  if (SUCCEEDED(hr)) hr = m_client.init();
  // Runs whatever the binding result, so the application name is set even when construction fails.
  SetApplicationName();
  if (FAILED(hr)) _vlScope.TraceResult("VLFPInit", hr);
  return FAILED(hr) ? hr : S_OK;
}

void CLogStatusEvents::FinalRelease() {
  VL_TRACE_SCOPE("CLogStatusEvents::FinalRelease");
  // term is called only when the binding filled it in.
  if (m_client.term) m_client.term();
  m_controller.reset();
}

void CLogStatusEvents::PolicyEvent(Ivleventlog& log, const std::u16string& app, const char16_t* policy,
                                   DWORD eventId) {
  // Zero-initialized, so VlFreeServerValue below gets a zeroed value on the paths with no provider
  // or a thrown call.
  VL_SERVER_INFO_EX item{};
  item.name = policy;
  HRESULT hr = S_OK;
  CGetGpoSettings* source = m_controller->GetProvider();
  if (!source) {
    // A failing item.hr makes the mask test below leave the list empty.
    item.hr = static_cast<HRESULT>(0x80320005);  // FWP_E_PROVIDER_NOT_FOUND
  } else {
    try {
      hr = source->GetProviderGpoSetting(1, &item);
    } catch (...) {
      // An exception from the provider becomes E_UNEXPECTED, which also leaves the mask list
      // empty.
      hr = E_UNEXPECTED;
    }
  }
  std::vector<uint64_t> masks;
  // Items are read only when both the call and item.hr succeeded, the value is an array and its
  // pointer is set, and then only up to count entries.
  if (SUCCEEDED(hr) && item.hr >= 0 && item.value.type == VL_VALUE_ARRAY && item.value.array.items) {
    for (DWORD i = 0; i < item.value.array.count; ++i) masks.push_back(item.value.array.items[i].qwValue);
  }
  VlFreeServerValue(item.value);
  std::u16string readable, raw;
  PolicyStrings(masks, readable, raw);
  // Logged even with no masks, as two empty inserts.
  Log(log, app, kPolicyCategory, eventId, {readable.c_str(), raw.c_str()});
}

HRESULT CLogStatusEvents::WriteStatusEvents() {
  VL_TRACE_SCOPE("CLogStatusEvents::WriteStatusEvents");
  return vl::Guard([&]() -> HRESULT {
    vl::ComObject<Cvleventlog>* raw = nullptr;
    // Each call builds its own event-log object; if that fails, no events are written and S_OK is
    // still returned.
    if (FAILED(vl::ComObject<Cvleventlog>::CreateInstance(&raw))) return S_OK;
    vl::ComPtr<Ivleventlog> log(static_cast<Ivleventlog*>(raw));
    const std::u16string app = ApplicationName();

    bool manager, addon, edition, kiosk;
    {
      // The checks share the process-wide caches, so they run under one lock; the add-on is
      // checked only when the manager is present.
      std::lock_guard<std::mutex> g(g_productLock);
      manager = LibHelper::IsBrandedProduct(kManagerProduct, g_manager);
      addon = manager && LibHelper::IsProductInstalled(kAddonProduct, g_addon);
      edition = IsEditionInstalled();
      kiosk = LibHelper::IsBrandedProduct(kKioskProduct, g_kiosk);
    }
    // Four user/admin policy events are written only for a manager without the add-on. Two plain
    // policy events follow when the edition is installed, then application control unless kiosk,
    // then products always.
    if (manager && !addon) {
      const std::pair<const char16_t*, DWORD> userAdmin[] = {{u"LogonPolicyUser", 0x01101611},
                                                             {u"LogonPolicyAdmin", 0x01101612},
                                                             {u"RuntimePolicyAdmin", 0x01101614},
                                                             {u"RuntimePolicyUser", 0x01101613}};
      for (const auto& [name, id] : userAdmin) Step("policy", [&] { PolicyEvent(*log, app, name, id); });
    }
    if (edition) {
      Step("policy", [&] { PolicyEvent(*log, app, u"LogonPolicy", 0x01101615); });
      Step("policy", [&] { PolicyEvent(*log, app, u"RuntimePolicy", 0x01101616); });
    }
    if (!kiosk) Step("application control", [&] { AppControlEvent(*log, app); });
    Step("products", [&] { ProductsEvent(*log, app); });
    return S_OK;
  });
}

}  // namespace vleventlog
