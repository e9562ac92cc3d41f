// The event-log service as the suite's client loads it: registered by its own
// DllRegisterServer in a fresh root, reached through CVLLog, its records received on a
// Unix datagram socket of the test. VL_MODULE_DIR names an empty folder, so the client-API
// level source is unmade unless a test points it at the stand-in client API.
#pragma once
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "vlcommon/eventlog.h"
#include "vlplatform/comptr.h"
#include "vlplatform/datagram.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

namespace evtest {

inline const std::string kModule = VL_EVENTLOG_MODULE;
inline const std::string kFakeClientDir = VL_FAKE_CLIENT_DIR;

inline void* ModuleHandle() {
  static void* h = dlopen(kModule.c_str(), RTLD_NOW | RTLD_NODELETE);
  return h;
}
template <class F>
F Export(const char* name) {
  return reinterpret_cast<F>(dlsym(ModuleHandle(), name));
}
inline HRESULT Register() { return Export<HRESULT (*)()>("DllRegisterServer")(); }
inline HRESULT Unregister() { return Export<HRESULT (*)()>("DllUnregisterServer")(); }

// A service object of its own, from the class factory CVLLog loaded.
inline vl::ComPtr<Ivleventlog> NewObject() {
  vl::ComPtr<IClassFactory> f;
  vl::ComPtr<Ivleventlog> log;
  EXPECT_EQ(CoGetClassObject(CLSID_VLEventLogService, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&f)), S_OK);
  if (f) {
    EXPECT_EQ(f->CreateInstance(nullptr, IID_Ivleventlog, reinterpret_cast<void**>(log.GetAddressOf())), S_OK);
  }
  return log;
}

inline vl::RegKey Key(std::u16string_view path, vl::RegHive hive = vl::HKEY_LOCAL_MACHINE) {
  vl::RegKey k;
  EXPECT_EQ(vl::RegKey::Create(hive, path, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  return k;
}

class ServiceTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    const char* old = std::getenv("VL_MODULE_DIR");
    savedModuleDir_ = old ? std::optional<std::string>(old) : std::nullopt;
    std::string empty = root_ + "/nolib";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    setenv("VL_MODULE_DIR", empty.c_str(), 1);
    ASSERT_NE(ModuleHandle(), nullptr) << dlerror();
    ASSERT_EQ(Register(), S_OK);
    socket_ = root_ + "/log.sock";
    ASSERT_EQ(vl::BindDatagramReceiver(socket_, 0600, 0, fd_), 0);
    Key(kEventLogKey).SetString(u"SyslogSocket", vl::W(socket_));
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (savedModuleDir_)
      setenv("VL_MODULE_DIR", savedModuleDir_->c_str(), 1);
    else
      unsetenv("VL_MODULE_DIR");
    RootTest::TearDown();
  }
  // The next datagram (waits for it up to 10 s; empty when none came).
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return {};
    std::string buf(65536, '\0');
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  // True when no datagram is queued (sends are done when LogEvent returns).
  bool Nothing() {
    char c;
    return recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
  }
  static HRESULT Log(LONG level, DWORD type, DWORD eventId, std::vector<std::u16string> inserts = {},
                     DWORD category = 0) {
    std::vector<const WCHAR*> p;
    for (auto& s : inserts) p.push_back(s.c_str());
    static const BYTE raw[] = {'R', 'A', 'W', '!'};
    return CVLLog().Log(level, type, category, eventId, static_cast<DWORD>(p.size()), p.data(), sizeof raw, raw,
                        GUID_NULL);
  }
  // The text after the header's ": ".
  static std::string Body(const std::string& d) {
    size_t at = d.find("]: ");
    return at == std::string::npos ? std::string() : d.substr(at + 3);
  }

  std::optional<std::string> savedModuleDir_;
  std::string socket_;
  int fd_ = -1;
};

}  // namespace evtest
