// A scriptable operation object (see testop.h).
#include "testop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vlcommon/commodule.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"

namespace {

void Record(const std::string& line) {
  const char* path = getenv("VL_TEST_JOURNAL");
  if (!path || !*path) return;
  std::string text = line + "\n";
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, text.data(), text.size());
  (void)w;
  close(fd);
}

std::mutex g_lock;
std::map<ULONG, std::unique_ptr<VLTestOpScript>> g_scripts;
vl::ComPtr<IVLTestDesktop> g_answerSink;

VLTestOpScript* ScriptOf(ULONG pid) {
  std::lock_guard<std::mutex> g(g_lock);
  auto& s = g_scripts[pid];
  if (!s) s = std::make_unique<VLTestOpScript>(VLTestOpScript{});
  return s.get();
}

// Op: IVLGetTemplateOp for a capture, IVLRegisterOp (which answers both) for an enrolment.
template <int Kind, class Op = IVLGetTemplateOp>
class CTestOp : public vl::ComClass<CTestOp<Kind, Op>, Op, IVLDataCallback> {
 public:
  void FinalRelease() {
    if (m_pid) Record(Name() + " gone");
  }

  HRESULT CreateOperation(IUnknown* callback, OP_PARAMS_SUBSCRIBE* params, LPCWSTR, ULONG, ULONG, LONG) override {
    if (!params) return E_INVALIDARG;
    m_pid = params->ProcessID;
    static const char* kinds[] = {"capture", "enrol", "secure"};
    Record(Name() + " create " + kinds[Kind] + " level=" + std::to_string(params->adClientLevel));
    HRESULT hr = ScriptOf(m_pid)->createResult;
    if (FAILED(hr)) return hr;
    if (callback) callback->QueryInterface(IID_PPV_ARGS(&m_callback));
    return S_OK;
  }

  HRESULT OnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override {
    if (!header) return E_INVALIDARG;
    std::string line = Name() + " " + std::to_string(header->uGroup) + "." + std::to_string(header->uType);
    VLTestOpScript script = *ScriptOf(m_pid);
    if (header->uGroup == EVGROUP_OPSTATUS && header->uType == AD_OPEVENT_TEST_DESKTOP) {
      std::string pids;
      if (count > 1 && params[1].EvValue.VarType == VLVAR_BLOB) {
        const BYTE* b = params[1].EvValue.blob.pbData;
        for (ULONG i = 0; i + 4 <= params[1].EvValue.blob.cbData; i += 4)
          pids += (pids.empty() ? "" : ",") +
                  std::to_string(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | static_cast<ULONG>(b[i + 3]) << 24);
      }
      line += " pids=" + pids;
      Record(line);
      vl::ComPtr<IVLTestDesktop> sink;
      {
        std::lock_guard<std::mutex> g(g_lock);
        sink = g_answerSink;
      }
      if (SUCCEEDED(script.eventResult) && script.answer && sink && count > 0)
        sink->SetTestDesktop(params[0].EvValue.ulVal, script.answerResult, script.answerPid);
    } else {
      if (header->uGroup == EVGROUP_DEVICE && count > 0 && params[0].EvValue.VarType == VLVAR_BLOB)
        line += " blob=" + std::to_string(params[0].EvValue.blob.cbData);
      Record(line);
    }
    if (FAILED(script.eventResult)) return script.eventResult;
    HRESULT hr = m_callback ? m_callback->OnEvent(header, count, params) : S_OK;
    if (SUCCEEDED(hr) && header->uGroup == EVGROUP_DEVICE && script.resultOn != 0 &&
        header->uType == script.resultOn)
      hr = SendResult(script, header->DevUID);
    return hr;
  }

  // IVLRegisterOp of the enrolment classes: recorded, answered as scripted.
  HRESULT SetFinger(LONG finger) { return Recorded("SetFinger " + std::to_string(finger)); }
  HRESULT DeleteFinger(ULONG finger) { return Recorded("DeleteFinger " + std::to_string(finger)); }
  HRESULT Save() { return Recorded("Save"); }

 private:
  HRESULT Recorded(const std::string& call) {
    Record(Name() + " " + call);
    return ScriptOf(m_pid)->registerResult;
  }
  // The operation's scripted result (3/0) after a reader event.
  HRESULT SendResult(const VLTestOpScript& script, const GUID& reader) {
    VL_OPER_EVENT h{};
    GetSystemTimeAsFileTime(&h.TimeStamp);
    h.uGroup = EVGROUP_OPERATION;
    h.uType = 0;
    h.DevUID = reader;
    VL_EVPARAM p[2];
    const ULONG n = script.resultCount > 2 ? 2 : script.resultCount;
    for (ULONG i = 0; i < n; ++i) {
      p[i].EvParamID = script.resultIds[i];
      p[i].EvValue.SetULong(script.resultValues[i]);
    }
    Record(Name() + " 3.0");
    return m_callback ? m_callback->OnEvent(&h, n, p) : S_OK;
  }
  std::string Name() const { return "P" + std::to_string(m_pid); }
  ULONG m_pid = 0;
  vl::ComPtr<IVLDataCallback> m_callback;
};

}  // namespace

CVLComModule _Module(GUID_NULL, nullptr);
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(VLTYPE_GetTemplateOp, CTestOp<0>)
using CTestEnrolOp = CTestOp<1, IVLRegisterOp>;
using CTestSecureEnrolOp = CTestOp<2, IVLRegisterOp>;
VL_OBJECT_ENTRY_AUTO(VLTYPE_RegisterOp, CTestEnrolOp)
VL_OBJECT_ENTRY_AUTO(VLTYPE_SecureRegisterOp, CTestSecureEnrolOp)

VL_COM_EXPORT VLTestOpScript* VLTestOpScriptOf(ULONG pid) { return ScriptOf(pid); }

VL_COM_EXPORT void VLTestOpReset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_scripts.clear();
  g_answerSink.Reset();
}

VL_COM_EXPORT void VLTestOpSetAnswerSink(IVLTestDesktop* sink) {
  std::lock_guard<std::mutex> g(g_lock);
  g_answerSink = sink;
}
