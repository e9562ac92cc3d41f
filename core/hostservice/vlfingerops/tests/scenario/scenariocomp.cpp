// The scenario component (tests only): a system component of a real host that, once the
// host has started (its Init done, the host-started event set), plays the fingerprint
// road through the host's own interfaces and journals each outcome to the file named by
// VL_TEST_JOURNAL, one line each: "scenario <step> 0x<HRESULT> [detail]", then
// "scenario done" when every step ran and "scenario end" in any case.
//
// The user is the uid VL_SCENARIO_UID (default 4242), enrolled on fingers 1 and 2 from
// generated impressions; its verification, identification and an impostor's try follow.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fpscenario.h"
#include "scenarioitf.h"
#include "vlcommon/commodule.h"
#include "vlplatform/identity.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/text.h"

namespace {

using namespace fpscenario;

void Journal(const std::string& line) {
  const char* path = getenv("VL_TEST_JOURNAL");
  if (!path || !*path) return;
  std::string text = "scenario " + line + "\n";
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, text.data(), text.size());
  (void)w;
  close(fd);
}

std::string Hr(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

class CScenario : public vl::ComClass<CScenario, IVLComponentInit> {
 public:
  HRESULT Init() override {
    Journal("Init");
    m_thread = std::thread([this] { Run(); });
    return S_OK;
  }
  HRESULT Term() override {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    Journal("Term");
    return S_OK;
  }
  void FinalRelease() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  bool WaitStarted() {
    for (int i = 0; i < 6000 && !m_stop; ++i) {
      auto ev = vl::NamedEvent::Open(u"Global\\{AA2FD877-ED65-4499-9C86-D90FB5CC1F9D}", vl::NamedAccess::Wait);
      if (ev && ev->IsSignalled()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Run() {
    Play();
    Journal("end");
  }

  void Play() {
    if (!WaitStarted()) {
      Journal("started 0x80004004");
      return;
    }
    const char* uidText = getenv("VL_SCENARIO_UID");
    const uid_t uid = uidText && *uidText ? static_cast<uid_t>(std::strtoul(uidText, nullptr, 10)) : 4242;
    const std::u16string user = vl::W(vl::UserSidString(uid));
    const vl::sec::TokenPtr caller = CallerOf(uid);
    Host host;
    HRESULT hr = host.Bind(GetControllingUnknownOuter());
    Journal("bind " + Hr(hr));
    if (FAILED(hr)) return;

    std::string where;
    hr = Enrol(host, caller, user, where);
    Journal("enrol " + Hr(hr) + (FAILED(hr) ? " at " + where : std::string()));
    if (FAILED(hr)) return;

    // The user's own finger 1, a fresh impression: verified once, payload returned.
    ULONG handle = 0;
    hr = host.CaptureCredential(caller, Impression(kSeed + kFinger1, 5), handle);
    Journal("capture " + Hr(hr));
    int matched = -1;
    Bytes payload;
    hr = host.Authenticate(caller, handle, user, VL_USER_NAME_SID, matched, payload);
    Journal("verify " + Hr(hr) + " matched=" + std::to_string(matched) + " payload=" + std::to_string(payload.size()));
    hr = host.Authenticate(caller, handle, user, VL_USER_NAME_SID, matched, payload);
    Journal("verify-again " + Hr(hr));

    // Finger 2 identifies the user.
    hr = host.CaptureCredential(caller, Impression(kSeed + kFinger2, 6), handle);
    Journal("capture " + Hr(hr));
    {
      vl::sec::CallerTokenScope as(caller, vl::sec::CallKind::Rpc);
      WCHAR* who = nullptr;
      int nameType = 0;
      hr = host.verification->Identify(handle, &who, &nameType);
      const bool same = who && std::u16string(who) == user;
      Journal("identify " + Hr(hr) + " user=" + (who ? (same ? "same" : vl::U8(who)) : "none") +
              " type=" + std::to_string(nameType));
      CoTaskMemFree(who);
    }

    // Another person's finger on the user's name.
    hr = host.CaptureCredential(caller, Impression(kImpostor, 1), handle);
    Journal("capture " + Hr(hr));
    hr = host.Authenticate(caller, handle, user, VL_USER_NAME_SID, matched, payload);
    Journal("impostor " + Hr(hr) + " payload=" + std::to_string(payload.size()));
    Journal("done");  // every step ran
  }

  // Two fingers through a registration operation, two impressions each, then saved.
  HRESULT Enrol(Host& host, const vl::sec::TokenPtr& caller, const std::u16string& user, std::string& where) {
    where = "GetComponent";
    vl::ComPtr<IUnknown> unk;
    HRESULT hr = host.components->GetComponent(VLTYPE_RegisterOp, unk.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    vl::ComPtr<IVLRegisterOp> op;
    if (FAILED(hr = unk.As(&op))) return hr;
    vl::ComPtr<CRecorder> client;
    if (FAILED(hr = vl::CreateComInstance<CRecorder>(client.ReleaseAndGetAddressOf()))) return hr;
    size_t next = 0;
    {
      vl::sec::CallerTokenScope as(caller, vl::sec::CallKind::Rpc);
      OP_PARAMS_SUBSCRIBE params{4, static_cast<ULONG>(getpid()), kReader};
      where = "CreateOperation";
      hr = op->CreateOperation(static_cast<IVLDataCallback*>(client.Get()), &params, user.c_str(), VL_USER_NAME_SID,
                               0, 0);
      if (FAILED(hr)) return hr;
    }
    for (ULONG finger : {kFinger1, kFinger2}) {
      where = "finger " + std::to_string(finger);
      if (FAILED(hr = op->SetFinger(static_cast<LONG>(finger)))) return hr;
      for (uint64_t impression = 1;; ++impression) {
        where = "finger " + std::to_string(finger) + " impression " + std::to_string(impression);
        if (impression > 8) return E_FAIL;  // the enroller never finished
        if (FAILED(hr = CTransferred(Impression(kSeed + finger, impression)).To(op.Get()))) return hr;
        LONG progress = 0;
        if (FAILED(hr = client->WaitProgress(next, progress, next))) return hr;
        if (progress == 1) break;
      }
    }
    where = "Save";
    vl::sec::CallerTokenScope as(caller, vl::sec::CallKind::Rpc);
    return op->Save();
  }

  static constexpr ULONG kFinger1 = 1, kFinger2 = 2;
  static constexpr uint64_t kSeed = 4200;  // the user's fingers are prints 4201 and 4202
  static constexpr uint64_t kImpostor = 977;

  std::thread m_thread;
  std::atomic<bool> m_stop{false};
};

}  // namespace

CVLComModule _Module(GUID_NULL, nullptr);
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_TestFpScenario, CScenario)
