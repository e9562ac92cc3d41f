// The agent's settings and policy values: the client-API binding, named policy values
// fetched in batches, the layered settings reader, the per-user writer and the folder of
// the product's programs.
//
// Linux forms: the client API is libvlclient.so in vl::paths::ModuleDir(), loaded by path
// and bound by name, so a missing export (or a host that does not answer VLFPInit) makes
// every policy lookup fail and the registry layers answer. The registry has one view: the
// "machine 32-bit" layer reads the same key as the machine layer (it is kept as its own
// step; it finds what the machine layer found). Folder paths end with '/'.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vlinterfaces/serverinfo.h"
#include "vlplatform/module.h"
#include "vlplatform/registry.h"
#include "vlplatform/types.h"

namespace vltray {

inline constexpr char16_t kApplicationsKey[] = u"SOFTWARE\\Veltrane\\Applications";
inline constexpr char16_t kUserPolicyKey[] = u"SOFTWARE\\Policies\\Veltrane\\Ostrel";
inline constexpr DWORD kErrorBadEnvironment = 10;

// The client API bound by name after a successful VLFPInit; VLFPTerm at destruction.
class CVLFPApiWr {
 public:
  CVLFPApiWr();
  ~CVLFPApiWr();
  CVLFPApiWr(const CVLFPApiWr&) = delete;
  CVLFPApiWr& operator=(const CVLFPApiWr&) = delete;

  // The result of VLFPInit (or of loading the library).
  HRESULT InitResult() const { return initHr_; }
  bool Ready() const { return SUCCEEDED(initHr_); }

  // E_NOTIMPL when the export is not bound.
  HRESULT GetPolicySettingsEx(ULONG count, VL_SERVER_INFO_EX* items) const;
  HRESULT EnumerateDevices(ULONG* count, GUID** devices) const;
  HRESULT AuthDomainEnum(ULONG* count, WCHAR*** names) const;
  HRESULT AuthDomainGetInfo(const WCHAR* domain, ULONG level, void** info) const;
  void* BufferAlloc(ULONG cb) const;
  void BufferFree(void* p) const;
  HRESULT DestroyAuthentication(ULONG handle) const;

 private:
  vl::Module module_;
  HRESULT initHr_ = E_NOTIMPL;
  HRESULT (*init_)() = nullptr;
  void (*term_)() = nullptr;
  HRESULT (*getPolicy_)(ULONG, VL_SERVER_INFO_EX*) = nullptr;
  HRESULT (*enumDevices_)(ULONG*, GUID**) = nullptr;
  HRESULT (*domainEnum_)(ULONG*, WCHAR***) = nullptr;
  HRESULT (*domainInfo_)(const WCHAR*, ULONG, void**) = nullptr;
  void* (*alloc_)(ULONG) = nullptr;
  void (*free_)(void*) = nullptr;
  HRESULT (*destroyAuth_)(ULONG) = nullptr;
};

// Releases a value the client API handed out and zeroes it.
struct CVLVariant {
  static void Clear(VL_SERVER_VALUE& value, const CVLFPApiWr& api) noexcept;
};

namespace GPO {

// Named policy values fetched together.
class CPolicySettings {
 public:
  explicit CPolicySettings(std::vector<std::u16string> names, std::shared_ptr<CVLFPApiWr> api = nullptr);
  ~CPolicySettings();
  CPolicySettings(const CPolicySettings&) = delete;
  CPolicySettings& operator=(const CPolicySettings&) = delete;

  // Clears an earlier fetch, then asks for every item; E_INVALIDARG without items.
  HRESULT GetEx();
  void Free();
  size_t Count() const { return items_.size(); }
  VL_SERVER_INFO_EX& operator[](size_t i) { return items_[i]; }
  const VL_SERVER_INFO_EX& operator[](size_t i) const { return items_[i]; }

 private:
  std::vector<std::u16string> names_;
  std::vector<VL_SERVER_INFO_EX> items_;
  std::shared_ptr<CVLFPApiWr> api_;
};

// A fetched item as a flag: true with value set (type 1: value == 1; types 3 and 4:
// value != 0) when the item was found; false otherwise.
bool get(const VL_SERVER_INFO_EX& item, DWORD& value);
// A fetched item as a number: the 32-bit value of types 1, 3 and 4 when found, else 1.
DWORD get(const VL_SERVER_INFO_EX& item);

}  // namespace GPO

// One policy lookup: the call's result and, when it succeeded, the item.
struct PolicyAnswer {
  HRESULT callHr = E_NOTIMPL;
  HRESULT itemHr = E_FAIL;
  DWORD type = 0;
  uint64_t number = 0;
  std::u16string text;
};

// The layered reader of one settings group.
class CUserSettingsGet {
 public:
  using CVLFPApiWr = vltray::CVLFPApiWr;

  // mode: 0 all layers, 1 policy with defaults, 2 policy only, 3 user, 4 machine, 5
  // machine 32-bit.
  explicit CUserSettingsGet(std::u16string group, int mode = 0, std::shared_ptr<CVLFPApiWr> api = nullptr);
  ~CUserSettingsGet();

  // S_OK with the value; S_FALSE when nothing has it (the output keeps the default);
  // a failure's HRESULT.
  HRESULT GetDWORD(std::u16string_view name, DWORD& value);
  HRESULT GetBool(std::u16string_view name, bool& value);
  HRESULT GetQWORD(std::u16string_view name, uint64_t& value);
  HRESULT GetLastLogonPolicyTokens(uint64_t& value) { return GetQWORD(u"LastLogonPolicyTokens", value); }
  HRESULT GetString(std::u16string_view name, std::u16string& value);

  // The policy step alone (modes 0 to 2; HRESULT_FROM_WIN32(ERROR_BAD_ENVIRONMENT) else).
  PolicyAnswer LookupPolicy(std::u16string_view name);

 private:
  enum class Kind { Dword, Bool, Qword, String };
  HRESULT Read(std::u16string_view name, Kind kind, uint64_t& number, std::u16string& text);
  const vl::RegKey* Layer(int index);
  CVLFPApiWr& Api();

  std::u16string group_;
  int mode_;
  std::shared_ptr<CVLFPApiWr> api_;
  vl::RegKey layers_[3];
  bool tried_[3] = {false, false, false};
};

// The per-user writer of one settings group (created when missing).
class CUserSettingsSet {
 public:
  explicit CUserSettingsSet(std::u16string group);
  HRESULT OpenResult() const { return openHr_; }
  HRESULT SetDWORD(std::u16string_view name, DWORD value);
  HRESULT SetString(std::u16string_view name, std::u16string_view value);

 private:
  vl::RegKey key_;
  HRESULT openHr_;
};

// The product's program folder from HKLM SOFTWARE\Veltrane\Applications "BinDir".
namespace Configuration {
// With a trailing '/'; throws std::runtime_error "Cannot read BinDir" / "BinDir is empty".
std::u16string BinDir();
}  // namespace Configuration

// The common reader: BinDir with a trailing '/', empty when missing or unreadable.
std::u16string GetCommonBinDir();
// The fast-connect reader: the 64-bit view, then the 32-bit view (one view here); no
// separator appended.
std::u16string GetBinDir();

}  // namespace vltray
