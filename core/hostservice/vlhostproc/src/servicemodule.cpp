#include "servicemodule.h"

#include "certs_ca.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host.h"
#include "hostkeys.h"
#include "systemd_unit.h"
#include "vlcommon/eventlog.h"
#include "vlcommon/hostinterfaces.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/com.h"
#include "vlplatform/comptr.h"
#include "vlplatform/error.h"
#include "vlplatform/errortext.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/paths.h"
#include "vlplatform/security.h"
#include "vlplatform/sync.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace vlhost {

namespace {

constexpr const char16_t* kPrivileges[] = {
    u"SeChangeNotifyPrivilege", u"SeImpersonatePrivilege",        u"SeTcbPrivilege",
    u"SeAuditPrivilege",        u"SeLoadDriverPrivilege",         u"SeAssignPrimaryTokenPrivilege",
    u"SeIncreaseQuotaPrivilege", u"SeShutdownPrivilege"};

HRESULT HrWin32(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(st)); }

std::u16string ServiceKeyPath(const std::u16string& name) { return std::u16string(kServicesKey) + u"\\" + name; }

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "starting";
    case SERVICE_STOP_PENDING: return "stopping";
    case SERVICE_RUNNING: return "running";
    default: return "?";
  }
}

// The control signals, read from a signalfd by the dispatcher thread.
class SignalWaitable final : public vl::Waitable {
 public:
  explicit SignalWaitable(const sigset_t& set) { fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC); }
  ~SignalWaitable() override {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  int Signal() const { return last_; }
  Token BeginWait() override { return Token{fd_, false}; }
  DWORD TryAcquire() override {
    signalfd_siginfo si{};
    if (read(fd_, &si, sizeof si) != sizeof si) return WAIT_TIMEOUT;
    last_ = static_cast<int>(si.ssi_signo);
    return WAIT_OBJECT_0;
  }
  bool IsSignalled() override {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  void Undo() override {}

 private:
  int fd_ = -1;
  int last_ = 0;
};

void SetThreadNice(int nice) {
  // Best effort: raising the priority needs privileges a private root lacks.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

// The host object's interface T: a creation error other than E_NOINTERFACE is thrown,
// an interface not obtained is E_POINTER.
template <class T>
vl::ComPtr<T> HostInterface() {
  vl::ComPtr<IUnknown> unk;
  HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(unk.ReleaseAndGetAddressOf()));
  if (FAILED(hr) && hr != E_NOINTERFACE) vl::ThrowHr(hr);
  vl::ComPtr<T> itf;
  if (unk) unk->QueryInterface(IID_PPV_ARGS(&itf));
  if (!itf) vl::ThrowHr(E_POINTER);
  return itf;
}

bool IsSystemAccountToken() {
  bool system = false;
  vl::Guard([&] {
    vl::sec::TokenPtr token = vl::sec::EffectiveToken();
    system = token && token->IsSystem();
  });
  return system;
}

// The failure event of Run, through the event-log client; it also goes to the trace
// client's log output and, in the foreground, to stderr.
void LogRunFailure(HRESULT hr, bool foreground) {
  VL_TRACE_SCOPE("CServiceModule::LogEvent");
  vl::Guard([&] {
    VLLog::GetErrorMessage message(hr);
    std::string insert = vl::U8(message.GetString());
    _vlScope.Log(0, "Event 0x%08X: %s", kRunFailedEventId, insert.c_str());
    if (foreground) std::fprintf(stderr, "vlhostproc: event 0x%08X: %s\n", kRunFailedEventId, insert.c_str());
    VLLog::LogEvent event(VL_LOG_LEVEL_ERROR, kRunFailedEventId, GUID_NULL);
    event.Add(message);
    HRESULT r = CVLLog().Log(event);
    if (FAILED(r)) _vlScope.Trace(0, "Logging failure.");
  });
}

}  // namespace

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

CommandLine ParseCommandLine(std::u16string_view line) {
  CommandLine cl;
  auto matches = [&](size_t at, std::u16string_view sw) {
    return line.size() - at >= sw.size() && vl::EqualsNoCase(line.substr(at, sw.size()), sw);
  };
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != u'-' && line[i] != u'/') continue;
    if (matches(i + 1, u"UnRegServer")) cl.unregServer = true;
    if (matches(i + 1, u"RegServer")) cl.regServer = true;
    if (matches(i + 1, u"Foreground")) cl.foreground = true;
  }
  return cl;
}

CServiceModule::CServiceModule() : CVLComModule(kHostAppId, nullptr) {
  m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  m_status.dwCurrentState = SERVICE_STOPPED;
  m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN;
}

void CServiceModule::Init(vl::ObjectMapEntry* objectMap, const void* instance) {
  CVLComModule::Init(objectMap, instance);
  m_mainThreadId = GetCurrentThreadId();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

void CServiceModule::Term() {
  CVLComModule::Term();
  CoFreeUnusedLibraries();
  CoUninitialize();
}

SERVICE_STATUS CServiceModule::Status() {
  std::lock_guard<std::mutex> g(m_statusLock);
  return m_status;
}

HRESULT CServiceModule::WinMain(int argc, char** argv) {
  VL_TRACE_SCOPE("WinMain");
  StartHeapDetection(this);
  _vlScope.Trace(0, "vlhostproc is starting... First line of code.");
  Init(vl::ObjectMap(), nullptr);
  std::u16string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += u' ';
    line += vl::W(argv[i]);
  }
  CommandLine cl = ParseCommandLine(line);
  HRESULT hr = S_OK;
  if (cl.unregServer) hr = UnregisterServer();
  if (cl.regServer) {
    bool existed = ServiceExists();
    HRESULT u = UnregisterService();
    _vlScope.Trace(0, "_Module.UnregisterService() hr=0x%X", static_cast<unsigned>(u));
    // Lets a service that was just stopped go away; nothing to wait for otherwise.
    if (existed) usleep(kReregisterDelayMs * 1000);
    hr = RegisterServer();
    _vlScope.Trace(0, "_Module.RegisterServer() hr=0x%X", static_cast<unsigned>(hr));
  }
  if (!cl.unregServer && !cl.regServer) {
    _vlScope.Trace(0, "Real start");
    hr = Start(cl.foreground);
    _vlScope.Trace(0, "_Module.Start() hr=0x%X", static_cast<unsigned>(hr));
  }
  Term();
  _vlScope.Trace(0, "vlhostproc stopped");
  _vlScope.TraceResult("", hr);
  return hr;
}

bool CServiceModule::ServiceExists() {
  vl::RegKey key;
  return vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, ServiceKeyPath(Name()), vl::KEY_READ, key) == ERROR_SUCCESS;
}

HRESULT CServiceModule::RegisterServer() {
  VL_TRACE_SCOPE("CServiceModule::RegisterServer");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ReadHostId();

    // The service group order; failures are ignored.
    vl::Guard([&] {
      vl::RegKey order;
      if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kServiceGroupOrderKey, vl::KEY_ALL_ACCESS, order) != ERROR_SUCCESS)
        return;
      std::vector<std::u16string> list;
      if (order.QueryMultiString(u"List", list) != ERROR_SUCCESS) return;
      for (const auto& e : list)
        if (vl::EqualsNoCase(e, kServiceGroup)) return;
      for (size_t i = 0; i < list.size(); ++i) {
        if (vl::EqualsNoCase(list[i], u"COM Infrastructure")) {
          list.insert(list.begin() + static_cast<long>(i) + 1, kServiceGroup);
          order.SetMultiString(u"List", list);
          return;
        }
      }
    });

    // The service definition.
    std::u16string path = ModulePath();
    vl::RegBatch batch;
    std::u16string key = ServiceKeyPath(Name());
    auto dword = [](DWORD v) {
      std::vector<uint8_t> d(4);
      std::memcpy(d.data(), &v, 4);
      return d;
    };
    auto sz = [](std::u16string_view s) {
      std::vector<uint8_t> d((s.size() + 1) * 2, 0);
      std::memcpy(d.data(), s.data(), s.size() * 2);
      return d;
    };
    auto multi = [](std::initializer_list<std::u16string_view> items) {
      std::vector<uint8_t> d;
      for (auto s : items) {
        size_t at = d.size();
        d.resize(at + (s.size() + 1) * 2, 0);
        std::memcpy(d.data() + at, s.data(), s.size() * 2);
      }
      d.resize(d.size() + 2, 0);
      return d;
    };
    batch.CreateKey(vl::HKEY_LOCAL_MACHINE, key);
    batch.SetValue(vl::HKEY_LOCAL_MACHINE, key, u"Type", vl::REG_DWORD, dword(SERVICE_WIN32_OWN_PROCESS));
    batch.SetValue(vl::HKEY_LOCAL_MACHINE, key, u"Start", vl::REG_DWORD, dword(SERVICE_AUTO_START));
    batch.SetValue(vl::HKEY_LOCAL_MACHINE, key, u"ErrorControl", vl::REG_DWORD, dword(SERVICE_ERROR_NORMAL));
    batch.SetValue(vl::HKEY_LOCAL_MACHINE, key, u"ImagePath", vl::REG_EXPAND_SZ, sz(u"\"" + path + u"\""));
    batch.SetValue(vl::HKEY_LOCAL_MACHINE, key, u"DisplayName", vl::REG_SZ, sz(kDisplayName));
    batch.SetValue(vl::HKEY_LOCAL_MACHINE, key, u"Description", vl::REG_SZ, sz(kDescription));
    batch.SetValue(vl::HKEY_LOCAL_MACHINE, key, u"Group", vl::REG_SZ, sz(kServiceGroup));
    batch.SetValue(vl::HKEY_LOCAL_MACHINE, key, u"DependOnService", vl::REG_MULTI_SZ, multi({u"RPCSS"}));
    batch.SetValue(vl::HKEY_LOCAL_MACHINE, key, u"ObjectName", vl::REG_SZ, sz(u"LocalSystem"));
    _vlScope.Trace(0, "Add Per-Service SID and Privilagies.");
    batch.SetValue(vl::HKEY_LOCAL_MACHINE, key, u"ServiceSidType", vl::REG_DWORD, dword(SERVICE_SID_TYPE_UNRESTRICTED));
    batch.SetValue(vl::HKEY_LOCAL_MACHINE, key, u"RequiredPrivileges", vl::REG_MULTI_SZ,
                   multi({kPrivileges[0], kPrivileges[1], kPrivileges[2], kPrivileges[3], kPrivileges[4],
                          kPrivileges[5], kPrivileges[6], kPrivileges[7]}));
    VLCHECK(HrWin32(batch.Commit()));

    // A system installation is also a systemd unit.
    if (!vl::paths::IsPrivateRoot()) {
      VLCHECK(InstallSystemdUnit(vl::U8(path)));
    }

    VLCHECK(CVLComModule::RegisterServer(false, nullptr));
    vl::RegKey appId;
    std::u16string appIdPath = std::u16string(vlcore::kAppIdKey) + u"\\" + vl::GuidToWString(AppId());
    VLCHECK(HrWin32(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, appIdPath, vl::KEY_ALL_ACCESS, appId)));
    VLCHECK(HrWin32(appId.SetString(u"LocalService", Name())));
    vl::sec::SecurityDescriptor sd;
    if (vl::sec::SecurityDescriptor::FromSddl(std::u16string_view(kLaunchPermissionSddl), sd) == ERROR_SUCCESS) {
      std::vector<uint8_t> bin = sd.ToSelfRelative();
      appId.SetBinary(u"LaunchPermission", bin.data(), bin.size());
    }
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CServiceModule::UnregisterService() {
  VL_TRACE_SCOPE("CServiceModule::UnregisterService");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    VLCHECK(CVLComModule::UnRegisterServer(nullptr));
    if (!ServiceExists()) return S_OK;

    // A running service is asked to stop and waited for.
    std::unique_ptr<vl::NamedMutex> running = vl::NamedMutex::Open(kInstanceMutexName);
    if (running) {
      DWORD w = vl::WaitForSingleObject(running.get(), 0);
      if (w == WAIT_TIMEOUT) {
        std::unique_ptr<vl::NamedEvent> stop = vl::NamedEvent::Open(kStopRequestEventName, vl::NamedAccess::Modify);
        if (!stop) return HRESULT_FROM_WIN32(GetLastError());
        stop->Set();
        w = vl::WaitForSingleObject(running.get(), kStopTimeoutMs);
        if (w == WAIT_TIMEOUT) return HRESULT_FROM_WIN32(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
      }
      if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) running->Release();
      else return HRESULT_FROM_WIN32(GetLastError());
    }

    vl::RegKey services;
    VLCHECK(HrWin32(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kServicesKey, vl::KEY_ALL_ACCESS, services)));
    VLCHECK(HrWin32(services.DeleteTree(Name())));
    if (!vl::paths::IsPrivateRoot()) {
      RemoveSystemdUnit();
    }
    vl::RegKey safeBoot;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kSafeBootKey, vl::KEY_ALL_ACCESS, safeBoot) == ERROR_SUCCESS)
      safeBoot.DeleteTree(Name());
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CServiceModule::UnregisterServer() {
  VL_TRACE_SCOPE("CServiceModule::UnregisterServer");
  HRESULT hr = UnregisterService();
  HRESULT later = vl::Guard([&]() -> HRESULT {
    certs::CvltrayCerts::DeletevltrayCertificate();
    GUID hostId = ReadHostId();
    _vlScope.Trace(0, "Host Unregistered");
    std::u16string id = vl::GuidToWString(hostId);
    AddCleanupLine(u"HKLM", kHostKey, 4104, id.c_str());
    AddCleanupLine(u"HKLM", kCoreKey, 4101, u"BinDir");
    AddCleanupLine(u"HKLM", u"SOFTWARE\\Veltrane\\VLWK\\Plugins\\System", 4, nullptr);
    AddCleanupLine(u"HKLM", u"SOFTWARE\\Veltrane\\VLWK\\Plugins", 4, nullptr);
    return S_OK;
  });
  if (FAILED(later)) hr = later;
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CServiceModule::Start(bool foreground) {
  VL_TRACE_SCOPE("CServiceModule::Start");
  m_foreground = foreground;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (!foreground && !getenv("INVOCATION_ID") && !getenv("NOTIFY_SOCKET"))
      return HRESULT_FROM_WIN32(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

    // One running service per root.
    std::unique_ptr<vl::NamedMutex> instance = vl::NamedMutex::Create(kInstanceMutexName, false);
    if (!instance) return HRESULT_FROM_WIN32(GetLastError());
    DWORD w = vl::WaitForSingleObject(instance.get(), 0);
    if (w == WAIT_TIMEOUT) return HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return HRESULT_FROM_WIN32(GetLastError());
    std::unique_ptr<vl::NamedEvent> stop = vl::NamedEvent::Create(kStopRequestEventName, true, false);
    if (stop && stop->OwnerUid() != geteuid()) stop.reset();
    if (stop) stop->Reset();

    const sigset_t set = ControlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    SignalWaitable signals(set);
    if (!signals.Ok()) {
      instance->Release();
      return vl::HResultFromErrno(errno);
    }

    // The service thread runs ServiceMain; this thread dispatches the controls.
    vl::Event queueReady(true, false), done(true, false);
    std::thread service([&] {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
      m_mainThreadId = GetCurrentThreadId();
      queueReady.Set();
      ServiceMain();
      done.Set();
    });
    vl::WaitForSingleObject(&queueReady, INFINITE);
    vl::Waitable* objs[3] = {&done, &signals, stop.get()};
    DWORD count = stop ? 3 : 2;
    for (;;) {
      DWORD r = vl::WaitForMultipleObjects(count, objs, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) break;
      if (r == WAIT_OBJECT_0 + 1) {
        int sig = signals.Signal();
        HandlerEx(sig == SIGHUP ? SERVICE_CONTROL_INTERROGATE : SERVICE_CONTROL_STOP, 0, nullptr);
      } else if (r == WAIT_OBJECT_0 + 2) {
        stop->Reset();
        HandlerEx(SERVICE_CONTROL_STOP, 0, nullptr);
      } else {
        break;
      }
    }
    service.join();
    instance->Release();
    return m_runResult;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

void CServiceModule::ServiceMain() {
  VL_TRACE_SCOPE("CServiceModule::ServiceMain");
  m_mainThreadId = GetCurrentThreadId();
  m_statusHandle = true;
  SetStatus(SERVICE_START_PENDING, 0);
  HRESULT hr = Run();
  m_runResult = hr;
  SetStatus(SERVICE_STOPPED, hr);
  _vlScope.TraceResult("", hr);
}

DWORD CServiceModule::HandlerEx(DWORD control, DWORD eventType, void* eventData) {
  VL_TRACE_SCOPE("CServiceModule::HandlerEx");
  vl::Guard([&] {
    _vlScope.Trace(0, "Control %d, EventType %d, Data 0x%X", static_cast<int>(control), static_cast<int>(eventType),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(eventData)));
    switch (control) {
      case SERVICE_CONTROL_PRESHUTDOWN:
        _vlScope.Trace(0, "Pre shut-down detected!");
        [[fallthrough]];
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        _vlScope.Trace(0, "Stop/Shutdown detected!");
        PostThreadMessageW(m_mainThreadId, WM_QUIT, control, 0);
        SetStatus(SERVICE_STOP_PENDING, 0);
        break;
      default:
        _vlScope.Trace(0, "Ignored.");
    }
  });
  return ERROR_SUCCESS;
}

HRESULT CServiceModule::SetStatus(DWORD state, HRESULT exitCode) {
  SERVICE_STATUS s;
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(m_statusLock);
    if (state != static_cast<DWORD>(-1) && m_status.dwCurrentState != state) {
      m_status.dwCurrentState = state;
      changed = true;
    }
    if (exitCode < 0) {
      m_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      changed = changed || m_status.dwServiceSpecificExitCode != static_cast<DWORD>(exitCode);
      m_status.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
    }
    s = m_status;
  }
  if (!m_statusHandle) return S_OK;
  std::string status = vl::Format("STATUS=%s", StateName(s.dwCurrentState));
  if (s.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
    status += ": " + vl::ErrorText(static_cast<HRESULT>(s.dwServiceSpecificExitCode));
  if (s.dwCurrentState == SERVICE_RUNNING) status = "READY=1\n" + status;
  if (s.dwCurrentState == SERVICE_STOP_PENDING) status = "STOPPING=1\n" + status;
  NotifyServiceManager(status);
  // A stop asked for by a signal and then reached by the main loop reports it once.
  if (m_foreground && changed) std::fprintf(stderr, "vlhostproc: %s\n", status.substr(status.find("STATUS=") + 7).c_str());
  return S_OK;
}

HRESULT CServiceModule::SetSecurity() {
  VL_TRACE_SCOPE("CServiceModule::SetSecurity");
  // Nothing to enable: no privileges, and COM is in-process only.
  return S_OK;
}

HRESULT CServiceModule::Run() {
  VL_TRACE_SCOPE("CServiceModule::Run");
  _vlScope.Trace(0, "Starting vlhostproc service.");
  _vlScope.Log(0, "Starting vlhostproc service.");
  HRESULT coInit = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::unique_ptr<vl::NamedEvent> started;
  DWORD cookie = 0;
  bool registered = false;
  bool initialised = false;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    VLCHECK(SetSecurity());
    if (!IsSystemAccountToken()) vl::ThrowHr(E_FAIL);
    _vlScope.Trace(0, "Sys Acct OK");
    SetThreadNice(-20);

    vl::ComPtr<IUnknown> factory;
    VLCHECK(GetClassObject(CLSID_FPHost, IID_IUnknown, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())));
    VLCHECK(CoRegisterClassObject(CLSID_FPHost, factory.Get(), CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie));
    registered = true;
    SetStatus(SERVICE_RUNNING, 0);
    _vlScope.Trace(0, "Report Started");

    VLCHECK(HostInterface<IVLComponentInit>()->Init());
    initialised = true;
    VLCHECK(HostInterface<IVLRpcListener>()->StartListening());
    SetThreadNice(0);
    // Clients of every user create their callback mailslots here; only this account can
    // make it below the run folder.
    if (!vl::paths::MakeDirs(vl::paths::RunDir(), 0755) || !vl::paths::MakeSharedDir(vl::paths::MailslotDir()))
      _vlScope.Trace(0, "Mailslot folder %s not usable (errno %d)", vl::paths::MailslotDir().c_str(), errno);

    // Everyone may wait on it; only this account sets it. One that another user made
    // first under the name is not used.
    started = vl::NamedEvent::Create(kHostStartedEventName, true, false, vl::ObjectAccess::OthersMayWait);
    if (started && started->OwnerUid() != geteuid()) started.reset();
    _vlScope.Trace(0, "Created Host Started Event");
    if (started) started->Set();
    _vlScope.Log(0, "vlhostproc service started.");
    _vlScope.Trace(0, "Started");

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);

    if (started) {
      started->Reset();
      started.reset();
    }
    SetStatus(SERVICE_STOP_PENDING, 0);
    // A listener that fails to stop does not keep the components from their Term.
    HRESULT stopHr = vl::Guard([&] { return HostInterface<IVLRpcListener>()->StopListening(); });
    vl::Guard([&] { return HostInterface<IVLComponentInit>()->Term(); });
    initialised = false;
    VLCHECK(stopHr);

    CoRevokeClassObject(cookie);
    registered = false;
    _vlScope.Trace(0, "Stopped");
    CoFreeUnusedLibraries();
    return S_OK;
  });
  if (FAILED(hr)) {
    if (started) {
      started->Reset();
      started.reset();
    }
    // Components that were initialised get their Term before the host gives up.
    if (initialised) vl::Guard([&] { return HostInterface<IVLComponentInit>()->Term(); });
    if (registered) CoRevokeClassObject(cookie);
    CoFreeUnusedLibraries();
    LogRunFailure(hr, m_foreground);
  }
  SetThreadNice(0);
  if (coInit == S_OK) CoUninitialize();
  _vlScope.TraceResult("", hr);
  return hr;
}

}  // namespace vlhost
