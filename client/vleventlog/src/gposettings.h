// The log-level sources and the controller that chooses one per owner.
//
// Host source: the host's class CFPHost taken from the process's class table only
// (CLSCTX_LOCAL_SERVER: the host registers it there; no module is ever loaded for it), asked
// for IVLServerInfo. Client-API source: libvlclient.so bound by its absolute path in the
// library folder (MakeSystemPath) when the source is made, VLFPInit then and VLFPTerm when it
// goes; VLFPGetPolicySettingsEx bound by name (absent: level 1). A library that does not load
// leaves the source unmade. Registry source: the local policy keys.
//
// Inside the host, while its class answers without IVLServerInfo (start, stop), the
// client-API source is skipped for the registry source: the host never calls its own RPC
// listener from its own threads. A level query made on a thread that is already inside
// one (a policy provider that logs while answering) takes level 1 without querying.
#pragma once
#include <memory>

#include "vlinterfaces/serverinfo.h"
#include "vlplatform/comptr.h"
#include "vlplatform/module.h"
#include "vlplatform/types.h"

namespace vleventlog {

inline constexpr DWORD kDefaultLogLevel = 1;

// libvlclient.so bound by its absolute path in the library folder, kept resident (the
// client API may keep threads of its own after VLFPTerm).
struct ClientApiBinding {
  vl::Module module;
  HRESULT (*init)() = nullptr;
  void (*term)() = nullptr;
  HRESULT (*getPolicies)(ULONG, VL_SERVER_INFO_EX*) = nullptr;  // may be absent
};
// S_OK with init and term bound; the load error, or HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND).
HRESULT BindClientApi(ClientApiBinding& out);

class CGetGpoSettings {
 public:
  virtual ~CGetGpoSettings() = default;
  virtual HRESULT GetProviderGpoSetting(DWORD count, VL_SERVER_INFO_EX* items) = 0;
  virtual DWORD GetProviderGpoLogLevel() = 0;
};

class CGpoSettingsInvlhostproc : public CGetGpoSettings {
 public:
  explicit CGpoSettingsInvlhostproc(vl::ComPtr<IVLServerInfo> info);
  ~CGpoSettingsInvlhostproc() override;
  HRESULT GetProviderGpoSetting(DWORD count, VL_SERVER_INFO_EX* items) override;
  DWORD GetProviderGpoLogLevel() override;

 private:
  vl::ComPtr<IVLServerInfo> m_info;
};

class CGetGpoSettingsOutsidevlhostproc : public CGetGpoSettings {
 public:
  using InitFn = HRESULT (*)();
  using TermFn = void (*)();
  using GetFn = HRESULT (*)(ULONG, VL_SERVER_INFO_EX*);
  // Null when the library does not load or lacks VLFPInit or VLFPTerm.
  static std::unique_ptr<CGetGpoSettingsOutsidevlhostproc> Create();
  ~CGetGpoSettingsOutsidevlhostproc() override;
  HRESULT GetProviderGpoSetting(DWORD count, VL_SERVER_INFO_EX* items) override;
  DWORD GetProviderGpoLogLevel() override;

 private:
  CGetGpoSettingsOutsidevlhostproc(vl::Module module, InitFn init, TermFn term, GetFn get);
  vl::Module m_module;
  TermFn m_term;
  GetFn m_get;
};

class CGetGpoSettingsRegistry : public CGetGpoSettings {
 public:
  CGetGpoSettingsRegistry();
  ~CGetGpoSettingsRegistry() override;
  HRESULT GetProviderGpoSetting(DWORD count, VL_SERVER_INFO_EX* items) override;
  DWORD GetProviderGpoLogLevel() override;
};

class CGetGpoSettingsController {
 public:
  CGetGpoSettingsController() = default;
  ~CGetGpoSettingsController();
  CGetGpoSettingsController(const CGetGpoSettingsController&) = delete;
  CGetGpoSettingsController& operator=(const CGetGpoSettingsController&) = delete;

  // The chosen source, choosing it on the first call; may be null.
  CGetGpoSettings* GetProvider();
  // The configured log level; 1 when no source answers (see the header comment).
  DWORD LogLevel();

 private:
  std::unique_ptr<CGetGpoSettings> ms_pProvider;
};

}  // namespace vleventlog
