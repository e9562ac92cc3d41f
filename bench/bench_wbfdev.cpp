// A touch of a 400 x 500 fpsynth impression on a vlwbfdev capture-only reader to its
// event 9 at the event sink, against the vlsdkdev touch of an image of the same size in
// the same run (goal: within 3 times its time), and libfprint's minutiae pass alone.
//
//   WbfTouch: one touch is one write of the impression to libfprint's virtual image
//   device (its socket, as the road test writes it) until event 9 at the sink: the
//   device's capture, libfprint's minutiae pass, the biometric library's ANSI-381 sample,
//   the reader's capture callback, the sensor-event queue, the manager's event thread
//   (events 4 and 7, conversion, header and sample). Items: touches.
//   SdkTouch: bench_sdkdev's touch (items: touches).
//   DetectMinutiae: fp_image_detect_minutiae of the same impression, timed alone.
#include <benchmark/benchmark.h>
#include <fprint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <semaphore>
#include <thread>

#include "benchroot.h"
#include "fpsynth/fpsynth.h"
#include "touchsink.h"
#include "vlwinbio/tests/virtualdev.h"
#include "vlcommon/regkeys.h"
#include "vlplatform/registry.h"
#include "vlwbfdev/src/wbfmanager.h"

namespace {

using vlbench::kHeight;
using vlbench::kWidth;

const fpsynth::Image& Impression() {
  static const fpsynth::Image img = [] {
    fpsynth::ImpressionOptions o;
    o.width = int(kWidth);
    o.height = int(kHeight);
    return fpsynth::ImpressionImage(101, 1, o, []() -> const fpsynth::Master& {
      static fpsynth::Master m = fpsynth::MakeMaster(101);
      return m;
    });
  }();
  return img;
}

struct Environment {
  vlbench::BenchRoot root{"vlwbfbench"};
  std::string socket;
  Environment() {
    std::string lib = VL_WINBIO_LIB;
    setenv("VL_MODULE_DIR", lib.substr(0, lib.rfind('/')).c_str(), 1);
    const std::string dir = root.Path() + "/fpvirtual";
    mkdir(dir.c_str(), 0700);
    socket = dir + "/image";
    setenv("FP_VIRTUAL_IMAGE", socket.c_str(), 1);
  }
} g_environment;

// Counts event 9 and wakes the bench thread for each.
class CWbfSink : public vl::ComClass<CWbfSink, IVLDataCallback> {
 public:
  std::counting_semaphore<1 << 20> images{0};
  HRESULT OnEvent(const VL_OPER_EVENT* h, ULONG, const VL_EVPARAM*) override {
    if (h->uGroup == EVGROUP_DEVICE && h->uType == AD_FPEVENT_FINGERPRINT_TRANSFERRED) images.release();
    return S_OK;
  }
};

void BM_WbfTouch(benchmark::State& state) {
  const std::u16string instance = u"usb\\vid_0000&pid_0000\\virtual_image_0";
  vl::RegKey key;
  vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kHostServiceKey, vl::KEY_ALL_ACCESS, key);
  vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Enum\\" + instance + u"\\Device Parameters\\WinBio\\Configurations",
                     vl::KEY_ALL_ACCESS, key);
  vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE,
                     u"SYSTEM\\CurrentControlSet\\services\\WbioSrvc\\Service Providers\\Fingerprint\\Global Configurations",
                     vl::KEY_ALL_ACCESS, key);
  vl::ComObject<CWbfFPDeviceManager>* m = nullptr;
  vl::ComObject<CWbfSink>* s = nullptr;
  if (FAILED(vl::ComObject<CWbfFPDeviceManager>::CreateInstance(&m)) || FAILED(vl::ComObject<CWbfSink>::CreateInstance(&s))) {
    state.SkipWithError("set-up failed");
    return;
  }
  vl::ComPtr<vl::ComObject<CWbfFPDeviceManager>> manager(m);
  vl::ComPtr<vl::ComObject<CWbfSink>> sink(s);
  manager->Init(static_cast<IVLDataCallback*>(sink.Get()));
  manager->DeviceAddedEx4(u"usb\\vid_0000&pid_0000", instance.c_str(), u"", &GUID_DEVCLASS_BIOMETRIC);
  if (!vlbench::WaitReader(manager.Get())) {
    state.SkipWithError("no reader");
    return;
  }
  manager->StartCapture(0xFFFFFFFFu);
  const fpsynth::Image& img = Impression();
  auto touch = [&] { return vlwbftest::SendImage(g_environment.socket, img.width, img.height, img.pixels); };
  // The first touch makes the buffers.
  if (!touch() || !sink->images.try_acquire_for(std::chrono::seconds(30))) {
    state.SkipWithError("no image");
    return;
  }
  for (auto _ : state) {
    if (!touch() || !sink->images.try_acquire_for(std::chrono::seconds(30))) {
      state.SkipWithError("no image");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  manager->StopCapture(0xFFFFFFFFu);
  manager.Reset();
}

void BM_SdkTouch(benchmark::State& state) {
  vlbench::SdkTouch(state, g_environment.root.Path());
  state.SetItemsProcessed(state.iterations() * vlbench::kBatch);
}

void MinutiaeDone(GObject* src, GAsyncResult* res, gpointer done) {
  GError* err = nullptr;
  fp_image_detect_minutiae_finish(FP_IMAGE(src), res, &err);
  g_clear_error(&err);
  *static_cast<bool*>(done) = true;
}

void BM_DetectMinutiae(benchmark::State& state) {
  const fpsynth::Image& img = Impression();
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  for (auto _ : state) {
    FpImage* image = fp_image_new(img.width, img.height);
    gsize len = 0;
    auto* data = const_cast<guchar*>(fp_image_get_data(image, &len));
    std::memcpy(data, img.pixels.data(), std::min<size_t>(len, img.pixels.size()));
    bool done = false;
    fp_image_detect_minutiae(image, nullptr, MinutiaeDone, &done);
    while (!done) g_main_context_iteration(ctx, TRUE);
    g_object_unref(image);
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

}  // namespace

BENCHMARK(BM_DetectMinutiae)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SdkTouch)->UseRealTime();
BENCHMARK(BM_WbfTouch)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
