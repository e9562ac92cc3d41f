// Settings reader, policy values and the client-API binding of the agent.
#include "vltraycore/settings.h"

#include <stdexcept>

#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace vltray {

namespace {

// Wraps the client library loaded at run time, reads policy values through it, layers user and
// machine settings with policy and locates the program folder. CVLFPApiWr binds each export in its
// constructor and answers E_NOTIMPL for any that is missing, and each buffer the library returns
// is released through its BufferFree, which CVLVariant::Clear walks recursively. A settings read
// first asks LookupPolicy, which tries the user's policy key and then the library, and the
// reader's mode decides whether that answer comes before or after the registry layers.
// CUserSettingsSet writes only the user layer.
template <class F>
void Bind(const vl::Module& m, const char* name, F& out) {
  out = reinterpret_cast<F>(m.Proc(name));
}

// Must run inside a catch block: it rethrows the active exception to map a com_error to its code
// and anything else to E_UNEXPECTED.
HRESULT CurrentExceptionHr() {
  try {
    throw;
  } catch (const vl::com_error& e) {
    return e.Error();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// A terminated string value of the stored form, as text; false for anything else.
bool StringOf(DWORD type, const std::vector<uint8_t>& data, std::u16string& out) {
  // Decodes a string or expandable-string value of little-endian UTF-16: even, non-zero length
  // ending in a NUL unit, which is dropped. Bytes h, 0, i, 0, 0, 0 give hi, 6/2 - 1 = 2 units.
  if (type != vl::REG_SZ && type != vl::REG_EXPAND_SZ) return false;
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  if (data[data.size() - 1] != 0 || data[data.size() - 2] != 0) return false;
  out.assign(data.size() / 2 - 1, u'\0');
  for (size_t i = 0; i + 1 < data.size() / 2; ++i) out[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return true;
}

}  // namespace

// ---- Client API --------------------------------------------------------------------------

CVLFPApiWr::CVLFPApiWr() {
  VL_TRACE_SCOPE("CUserSettingsGet::CVLFPApiWr");
  HRESULT hr = vl::LoadModule(vl::paths::ModuleDir() + "/libvlclient.so", module_);
  // A failed load leaves every function pointer null, so each wrapper below answers E_NOTIMPL.
  if (FAILED(hr)) {
    _vlScope.Trace(0, "Cannot load the client API: 0x%08X", static_cast<unsigned>(hr));
    initHr_ = hr;
    return;
  }
  Bind(module_, "VLFPInit", init_);
  if (!init_) {
    initHr_ = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    return;
  }
  initHr_ = init_();
  _vlScope.Trace(0, "VLFPInit: 0x%08X", static_cast<unsigned>(initHr_));
  // The other exports are bound only after a successful init, so a failed init also leaves them
  // null.
  if (FAILED(initHr_)) return;
  Bind(module_, "VLFPGetPolicySettingsEx", getPolicy_);
  Bind(module_, "VLFPBufferAlloc", alloc_);
  Bind(module_, "VLFPBufferFree", free_);
  Bind(module_, "VLFPTerm", term_);
  Bind(module_, "VLFPEnumerateDevices", enumDevices_);
  Bind(module_, "VLFPAuthDomainEnum", domainEnum_);
  Bind(module_, "VLFPAuthDomainGetInfo", domainInfo_);
  Bind(module_, "VLFPDestroyAuthentication", destroyAuth_);
}

CVLFPApiWr::~CVLFPApiWr() {
  // Term is paired only with an init that succeeded.
  if (SUCCEEDED(initHr_) && term_) term_();
}

HRESULT CVLFPApiWr::GetPolicySettingsEx(ULONG count, VL_SERVER_INFO_EX* items) const {
  // Calls that hand back library buffers also need free_, so their results can always be released.
  return getPolicy_ && free_ ? getPolicy_(count, items) : E_NOTIMPL;
}
HRESULT CVLFPApiWr::EnumerateDevices(ULONG* count, GUID** devices) const {
  return enumDevices_ ? enumDevices_(count, devices) : E_NOTIMPL;
}
HRESULT CVLFPApiWr::AuthDomainEnum(ULONG* count, WCHAR*** names) const {
  return domainEnum_ && free_ ? domainEnum_(count, names) : E_NOTIMPL;
}
HRESULT CVLFPApiWr::DestroyAuthentication(ULONG handle) const {
  return destroyAuth_ ? destroyAuth_(handle) : E_NOTIMPL;
}
HRESULT CVLFPApiWr::AuthDomainGetInfo(const WCHAR* domain, ULONG level, void** info) const {
  return domainInfo_ && free_ ? domainInfo_(domain, level, info) : E_NOTIMPL;
}
void* CVLFPApiWr::BufferAlloc(ULONG cb) const { return alloc_ ? alloc_(cb) : nullptr; }
void CVLFPApiWr::BufferFree(void* p) const {
  if (free_ && p) free_(p);
}

// Frees the library memory the value owns by its type, array items before the array itself, then
// empties the value in every case; other types own no library memory. Exceptions are swallowed to
// keep it noexcept.
void CVLVariant::Clear(VL_SERVER_VALUE& v, const CVLFPApiWr& api) noexcept {
  VL_TRACE_SCOPE("CVLVariant::Clear");
  try {
    switch (v.type) {
      case VL_VALUE_STRING:
        _vlScope.Trace(0, "VLVAR_STRING, 0x%X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(v.pwszValue)));
        api.BufferFree(v.pwszValue);
        break;
      case VL_VALUE_BLOB:
        _vlScope.Trace(0, "VLVAR_BLOB, 0x%X[%d]", static_cast<unsigned>(reinterpret_cast<uintptr_t>(v.blob.pbData)),
                       static_cast<int>(v.blob.cbData));
        api.BufferFree(v.blob.pbData);
        break;
      case VL_VALUE_ARRAY:
        _vlScope.Trace(0, "VLVAR_ARRAY, 0x%X[%d]", static_cast<unsigned>(reinterpret_cast<uintptr_t>(v.array.items)),
                       static_cast<int>(v.array.count));
        for (DWORD i = 0; v.array.items && i < v.array.count; ++i) Clear(v.array.items[i], api);
        api.BufferFree(v.array.items);
        break;
      default:
        if (v.type > VL_VALUE_ARRAY) _vlScope.Trace(0, "pcvlvariant->VarType = %d", static_cast<int>(v.type));
        break;
    }
  } catch (...) {
  }
  v = VL_SERVER_VALUE{};
}

// ---- Policy values -------------------------------------------------------------------------

namespace GPO {

CPolicySettings::CPolicySettings(std::vector<std::u16string> names, std::shared_ptr<CVLFPApiWr> api)
    : names_(std::move(names)), items_(names_.size()), api_(std::move(api)) {
  for (size_t i = 0; i < names_.size(); ++i) {
    items_[i] = VL_SERVER_INFO_EX{};
    items_[i].name = names_[i].c_str();
  }
}

CPolicySettings::~CPolicySettings() { Free(); }

HRESULT CPolicySettings::GetEx() {
  VL_TRACE_SCOPE("GPO::CPolicySettings::GetEx");
  if (items_.empty()) return E_INVALIDARG;
  // Creates its own API on first use when none was given.
  if (!api_) api_ = std::make_shared<CVLFPApiWr>();
  for (auto& item : items_) {
    // Results of an earlier call are freed first, so GetEx can be called repeatedly.
    CVLVariant::Clear(item.value, *api_);
    item.hr = 0;
  }
  HRESULT hr = api_->GetPolicySettingsEx(static_cast<ULONG>(items_.size()), items_.data());
  _vlScope.TraceResult("VLFPGetPolicySettingsEx", hr);
  return hr;
}

void CPolicySettings::Free() {
  VL_TRACE_SCOPE("GPO::CPolicySettings::Free");
  for (auto& item : items_) {
    _vlScope.TraceW(0, "%ls", item.name);
    if (api_) CVLVariant::Clear(item.value, *api_);
    else item.value = VL_SERVER_VALUE{};
  }
}

// Reduces an item to 0 or 1: type 1 is true only for exactly 1, DWORD types for any non-zero
// value. A failed item or another type returns false and leaves value untouched.
bool get(const VL_SERVER_INFO_EX& item, DWORD& value) {
  VL_TRACE_SCOPE("GPO::get");
  if (item.hr >= 0) {
    if (item.value.type == 1) {
      value = item.value.dwValue == 1;
      return true;
    }
    if (item.value.type == VL_VALUE_DWORD_ALT || item.value.type == VL_VALUE_DWORD) {
      value = item.value.dwValue != 0;
      return true;
    }
  }
  _vlScope.TraceW(0, "%ls policy does not exists, default value is %d", item.name ? item.name : u"", 0);
  return false;
}

// Returns the raw DWORD, or 1 when the item failed or has another type, so a stored 1 looks the
// same as an absent policy.
DWORD get(const VL_SERVER_INFO_EX& item) {
  VL_TRACE_SCOPE("GPO::get");
  if (item.hr >= 0 && (item.value.type == 1 || item.value.type == VL_VALUE_DWORD_ALT || item.value.type == VL_VALUE_DWORD))
    return item.value.dwValue;
  _vlScope.TraceW(0, "%ls policy does not exists, default value is %d", item.name ? item.name : u"", 1);
  return 1;
}

}  // namespace GPO

// ---- Settings reader ------------------------------------------------------------------------

CUserSettingsGet::CUserSettingsGet(std::u16string group, int mode, std::shared_ptr<CVLFPApiWr> api)
    : group_(std::move(group)), mode_(mode), api_(std::move(api)) {}

CUserSettingsGet::~CUserSettingsGet() = default;

CVLFPApiWr& CUserSettingsGet::Api() {
  if (!api_) api_ = std::make_shared<CVLFPApiWr>();
  return *api_;
}

// Layer 0 is the user hive, 1 the machine hive in the 64-bit view, 2 the machine hive in the
// 32-bit view. Mode 0 allows all three; mode 3, 4 or 5 allows only layer 0, 1 or 2. Each layer is
// opened at most once per object, and a failed open is not retried.
const vl::RegKey* CUserSettingsGet::Layer(int index) {
  static constexpr int kModes[3] = {3, 4, 5};
  if (mode_ != 0 && mode_ != kModes[index]) return nullptr;
  if (!tried_[index]) {
    tried_[index] = true;
    std::u16string path = std::u16string(kApplicationsKey) + u"\\" + group_;
    vl::RegHive hive = index == 0 ? vl::HKEY_CURRENT_USER : vl::HKEY_LOCAL_MACHINE;
    vl::REGSAM view = index == 2 ? vl::KEY_WOW64_32KEY : vl::KEY_WOW64_64KEY;
    vl::RegKey::Open(hive, path, vl::KEY_READ | view, layers_[index]);
  }
  return layers_[index].IsOpen() ? &layers_[index] : nullptr;
}

PolicyAnswer CUserSettingsGet::LookupPolicy(std::u16string_view name) {
  VL_TRACE_SCOPE("CUserSettingsGet::LookupPolicy");
  PolicyAnswer a;
  // Modes above 2 get no policy answer; the error code makes the answer unusable in Read.
  if (mode_ > 2) {
    a.callHr = HRESULT_FROM_WIN32(kErrorBadEnvironment);
    return a;
  }
  // The user's own policy key first.
  std::u16string path(kUserPolicyKey);
  std::u16string_view valueName = name;
  // A\B\X reads value X from the A\B subkey of the user policy key.
  size_t slash = name.rfind(u'\\');
  if (slash != std::u16string_view::npos) {
    path += u"\\";
    path += name.substr(0, slash);
    valueName = name.substr(slash + 1);
  }
  vl::RegKey key;
  if (vl::RegKey::Open(vl::HKEY_CURRENT_USER, path, vl::KEY_READ | vl::KEY_WOW64_64KEY, key) == ERROR_SUCCESS) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (key.QueryValue(valueName, &type, &data) == ERROR_SUCCESS) {
      // A user-key DWORD or string is reported with item result 0, which Read serves before the
      // registry layers in modes 0 and 2; other types fall through to the library.
      if (type == vl::REG_DWORD && data.size() == 4) {
        a.callHr = S_OK;
        a.itemHr = 0;
        a.type = VL_VALUE_DWORD;
        // The four bytes are assembled little-endian.
        a.number = static_cast<DWORD>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24);
        return a;
      }
      if (StringOf(type, data, a.text)) {
        a.callHr = S_OK;
        a.itemHr = 0;
        a.type = VL_VALUE_STRING;
        return a;
      }
    }
  }
  // Then the policy provider through the client API.
  std::u16string n(name);
  VL_SERVER_INFO_EX item{};
  item.name = n.c_str();
  CVLFPApiWr& api = Api();
  a.callHr = api.GetPolicySettingsEx(1, &item);
  if (SUCCEEDED(a.callHr)) {
    a.itemHr = item.hr;
    a.type = item.value.type;
    switch (item.value.type) {
      case 1:
      case VL_VALUE_DWORD_ALT:
      case VL_VALUE_DWORD:
        a.number = item.value.dwValue;
        break;
      case VL_VALUE_QWORD_ALT:
      case VL_VALUE_QWORD:
        a.number = item.value.qwValue;
        break;
      case VL_VALUE_STRING:
        if (item.value.pwszValue) a.text = item.value.pwszValue;
        break;
      default:
        break;
    }
  }
  // The value has been copied into the answer, so the library buffer is freed here.
  CVLVariant::Clear(item.value, api);
  return a;
}

// S_OK with the value, S_FALSE when nothing usable is found, or the exception's code. Order: a
// policy answer with item result 0 in mode 0 or 2, then the allowed layers in order, taking the
// first value of the expected stored type, then a policy answer with item result 1 in mode 0 or 1.
// So in mode 0 a library item with result 1 yields to any layer value.
HRESULT CUserSettingsGet::Read(std::u16string_view name, Kind kind, uint64_t& number, std::u16string& text) {
  try {
    PolicyAnswer p = LookupPolicy(name);
    auto acceptable = [&] {
      switch (kind) {
        case Kind::Dword:
          return p.type == VL_VALUE_DWORD_ALT || p.type == VL_VALUE_DWORD;
        case Kind::Bool:
          return p.type == 1 || p.type == VL_VALUE_DWORD_ALT || p.type == VL_VALUE_DWORD;
        case Kind::Qword:
          return p.type == VL_VALUE_QWORD_ALT || p.type == VL_VALUE_QWORD;
        case Kind::String:
          return p.type == VL_VALUE_STRING;
      }
      return false;
    };
    bool usable = SUCCEEDED(p.callHr) && acceptable();
    auto answerPolicy = [&] {
      number = p.number;
      text = p.text;
      return S_OK;
    };
    if (usable && p.itemHr == 0 && (mode_ == 0 || mode_ == 2)) return answerPolicy();
    for (int i = 0; i < 3; ++i) {
      const vl::RegKey* key = Layer(i);
      if (!key) continue;
      DWORD type = 0;
      std::vector<uint8_t> data;
      if (key->QueryValue(name, &type, &data) != ERROR_SUCCESS) continue;
      if (kind == Kind::String) {
        if (StringOf(type, data, text)) return S_OK;
      } else if (kind == Kind::Qword) {
        // QWORD settings are stored as 8-byte binary, read little-endian.
        if (type == vl::REG_BINARY && data.size() == 8) {
          number = 0;
          for (int b = 7; b >= 0; --b) number = number << 8 | data[b];
          return S_OK;
        }
      } else if (type == vl::REG_DWORD && data.size() == 4) {
        number = static_cast<DWORD>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24);
        return S_OK;
      }
    }
    if (usable && p.itemHr == 1 && (mode_ == 0 || mode_ == 1)) return answerPolicy();
    return S_FALSE;
  } catch (...) {
    return CurrentExceptionHr();
  }
}

// Each getter writes its output only on S_OK, so a caller's default survives S_FALSE and errors.
HRESULT CUserSettingsGet::GetDWORD(std::u16string_view name, DWORD& value) {
  uint64_t n = 0;
  std::u16string t;
  HRESULT hr = Read(name, Kind::Dword, n, t);
  if (hr == S_OK) value = static_cast<DWORD>(n);
  return hr;
}

HRESULT CUserSettingsGet::GetBool(std::u16string_view name, bool& value) {
  uint64_t n = 0;
  std::u16string t;
  HRESULT hr = Read(name, Kind::Bool, n, t);
  // Only the low 32 bits decide.
  if (hr == S_OK) value = static_cast<DWORD>(n) != 0;
  return hr;
}

HRESULT CUserSettingsGet::GetQWORD(std::u16string_view name, uint64_t& value) {
  uint64_t n = 0;
  std::u16string t;
  HRESULT hr = Read(name, Kind::Qword, n, t);
  if (hr == S_OK) value = n;
  return hr;
}

HRESULT CUserSettingsGet::GetString(std::u16string_view name, std::u16string& value) {
  uint64_t n = 0;
  std::u16string t;
  HRESULT hr = Read(name, Kind::String, n, t);
  if (hr == S_OK) value = std::move(t);
  return hr;
}

// ---- Settings writer ---------------------------------------------------------------------

CUserSettingsSet::CUserSettingsSet(std::u16string group) {
  // Creates the key if missing; the outcome is kept so each setter can skip the write.
  LSTATUS st = vl::RegKey::Create(vl::HKEY_CURRENT_USER, std::u16string(kApplicationsKey) + u"\\" + group,
                                  vl::KEY_WRITE | vl::KEY_READ | vl::KEY_WOW64_64KEY, key_);
  openHr_ = HRESULT_FROM_WIN32(st);
}

HRESULT CUserSettingsSet::SetDWORD(std::u16string_view name, DWORD value) {
  // A key that could not be opened makes every setter answer S_FALSE without writing.
  if (FAILED(openHr_)) return S_FALSE;
  return HRESULT_FROM_WIN32(key_.SetDword(name, value));
}

HRESULT CUserSettingsSet::SetString(std::u16string_view name, std::u16string_view value) {
  if (FAILED(openHr_)) return S_FALSE;
  return HRESULT_FROM_WIN32(key_.SetString(name, value));
}

// ---- Program folder -----------------------------------------------------------------------

namespace {

constexpr size_t kMaxPath = 260;

// BinDir of the key as stored; false when missing, of another type, unterminated or longer
// than the path limit.
bool ReadBinDir(vl::REGSAM view, std::u16string& out) {
  vl::RegKey key;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kApplicationsKey, vl::KEY_READ | view, key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(u"BinDir", &type, &data) != ERROR_SUCCESS) return false;
  if (!StringOf(type, data, out)) return false;
  // A value of 260 or more characters is rejected.
  return out.size() < kMaxPath;
}

std::u16string WithSeparator(std::u16string dir) {
  if (!dir.empty() && dir.back() != u'/') dir += u'/';
  return dir;
}

}  // namespace

// Unlike the other two readers, throws instead of answering empty; reads only the 64-bit view and
// adds a trailing slash.
std::u16string Configuration::BinDir() {
  std::u16string dir;
  if (!ReadBinDir(vl::KEY_WOW64_64KEY, dir)) throw std::runtime_error("Cannot read BinDir");
  if (dir.empty()) throw std::runtime_error("BinDir is empty");
  return WithSeparator(std::move(dir));
}

// An empty stored value stays empty, with no slash added.
std::u16string GetCommonBinDir() {
  std::u16string dir;
  if (!ReadBinDir(vl::KEY_WOW64_64KEY, dir)) return {};
  return WithSeparator(std::move(dir));
}

// Falls back to the 32-bit view when the 64-bit value is missing or empty, and adds no trailing
// slash, which LaunchRapidor_ifAvailable adds itself.
std::u16string GetBinDir() {
  std::u16string dir;
  if (ReadBinDir(vl::KEY_WOW64_64KEY, dir) && !dir.empty()) return dir;
  if (ReadBinDir(vl::KEY_WOW64_32KEY, dir)) return dir;
  return {};
}

}  // namespace vltray
