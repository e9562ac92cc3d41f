// The get-template operation on the road of a real capture: the test vendor raises a
// fingerprint-transferred event on its sink, the multiplexor routes it to the operation
// (created through its operation store from the module's registration), and the
// operation's completion reaches the client process.
#include <dlfcn.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "capturetest.h"
#include "vlcommon/regkeys.h"
#include "vldevmanager/tests/modules/testvendor.h"
#include "vlinterfaces/multiplexor.h"

namespace fotest {
namespace {

// Runs the get-template operation behind real routing. SetUp stops the host, loads the test vendor
// and scripts it with one reader and no sample processor, then registers the callback and
// fingerops modules. It adds the multiplexor and the vendor as components, restarts the host and
// polls the journal until the vendor has initialised. The test creates and starts an operation
// through the host's operation storage, raises a framed image from the vendor, and scans the
// client's events for the completion that carries that image.
const std::string kVendorModule = std::string(VL_DEVVENDOR_TEST_MODULE_DIR) + "/libvltestvendor1.so";

// Loads a library and runs its DllRegisterServer, returning E_FAIL when the library or the export
// is missing and the export's own result otherwise. RTLD_NODELETE keeps the library mapped for the
// rest of the process.
HRESULT RegisterModule(const std::string& path) {
  void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!m) return E_FAIL;
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(m, "DllRegisterServer"));
  return reg ? reg() : E_FAIL;
}

class RoutedGetTemplateTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    if (HasFatalFailure()) return;
    // The components below are added while the host is stopped, and they take effect when
    // StartHost runs it again.
    StopHost();
    vendor_ = dlopen(kVendorModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(vendor_, nullptr) << dlerror();
    reinterpret_cast<PFN_VLTestVendorReset>(dlsym(vendor_, "VLTestVendorReset"))();
    auto* script = reinterpret_cast<PFN_VLTestVendorScriptOf>(dlsym(vendor_, "VLTestVendorScriptOf"))();
    script->noSampleProcessor = TRUE;  // the sample reaches the operation as raised
    reinterpret_cast<PFN_VLTestVendorSetReaders>(dlsym(vendor_, "VLTestVendorSetReaders"))(0, &kReader, 1);
    raise_ = reinterpret_cast<PFN_VLTestVendorRaiseSample>(dlsym(vendor_, "VLTestVendorRaiseSample"));
    ASSERT_NE(raise_, nullptr);
    ASSERT_EQ(RegisterModule(vl::paths::ModuleDir() + "/libvlcallback.so"), S_OK);
    ASSERT_EQ(RegisterModule(vl::paths::ModuleDir() + "/libvlfingerops.so"), S_OK);
    AddSystem(u"CVLMultiplexor", CLSID_VLMultiplexor, VL_DEVMANAGER_MODULE);
    AddComponent(vlcore::kDevVendorComponentsKey, u"Vendor1", CLSID_TestVendor1, kVendorModule);
    StartHost();
    // The multiplexor loads its vendors on a work item.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms for at most 30 s.
    while (!VendorInitialised() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(VendorInitialised()) << "the vendor was not loaded";
  }
  void TearDown() override {
    CaptureTest::TearDown();
    // The vendor library is closed only after the base teardown has run.
    if (vendor_) dlclose(vendor_);
  }
  // Rereads the whole journal on each call and is true once the journal holds the exact line V1
  // Init.
  bool VendorInitialised() const {
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);)
      if (line == "V1 Init") return true;
    return false;
  }

  void* vendor_ = nullptr;
  PFN_VLTestVendorRaiseSample raise_ = nullptr;
};

TEST_F(RoutedGetTemplateTest, VendorCaptureReachesTheClientAsARawImage) {
  SetPolicy(u"AllowFPRedirect", 1);
  Client client;
  ASSERT_NE(client.Proxy(), nullptr);
  vl::ComPtr<IVLOperationStorage> ops;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&ops)), S_OK);
  ULONG handle = 0;
  {
    auto scope = As(SystemCaller());
    // The subscription names kReader, the one reader the vendor was given, and the completion's
    // header must carry the same device id.
    OP_PARAMS_SUBSCRIBE params{1, static_cast<ULONG>(getpid()), kReader};
    ASSERT_EQ(ops->CreateOperation(VLTYPE_GetTemplateOp, client.Proxy(), &params, nullptr, 0, 0, VL_SAMPLE_TYPE_IMAGE,
                                   &handle),
              S_OK);
    ASSERT_EQ(ops->StartOperation(handle), S_OK);
  }
  const Bytes image = Capture(71);
  const Bytes framed = Framed(VL_SAMPLE_TYPE_IMAGE, image);
  ASSERT_EQ(raise_(0, &kReader, framed.data(), static_cast<ULONG>(framed.size())), S_OK);

  // Status events of the start come first; the completion carries the image.
  Bytes delivered;
  // At most eight events are read, stopping at the first completion whose completed flag is 1. If
  // none arrives, delivered stays empty and the check below fails.
  for (int i = 0; i < 8 && delivered.empty(); ++i) {
    auto ev = client.Next();
    if (ev->Header().uGroup == EVGROUP_OPERATION && ev->Count() == 2 &&
        ev->Params()[0].EvParamID == vlfingerops::PRMID_COMPLETED && ev->Params()[0].EvValue.lVal == 1) {
      EXPECT_EQ(ev->Params()[1].EvParamID, vlfingerops::PRMID_SAMPLE_DATA);
      EXPECT_TRUE(vl::GuidEquals(ev->Header().DevUID, kReader));
      delivered = BlobOf(ev->Params()[1].EvValue);
    }
  }
  EXPECT_EQ(delivered, image);
  {
    auto scope = As(SystemCaller());
    EXPECT_EQ(ops->DeleteOperation(handle), S_OK);
  }
}

}  // namespace
}  // namespace fotest
