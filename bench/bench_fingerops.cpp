// The whole verification inside the host process: a reader's capture event with a
// generated image handed to a get-template operation (made by the host's component
// manager), its credential stored, and IVLAuthenticateOp::Authenticate of the aggregated
// verification component against a user with ten enrolled fingers, to the answer. The
// physical limit in the same run: the engine's own work alone, one feature extraction
// of the same image plus one ten-template MatchEx. Goal: at most 1.2 x.
//
// The host object runs in this process in a private root with the policy provider, the
// engine, the credential store, the outside services and the fingerprint operations,
// each registered by its own DllRegisterServer; the installation is standalone, so no
// background server check follows a verification.
//
//   bench_fingerops [--samples N] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchroot.h"
#include "vlcommon/payload.h"
#include "vlfingerops/tests/scenario/fpscenario.h"
#include "vlhostproc/src/host.h"
#include "vlinterfaces/fpengine.h"
#include "vlinterfaces/outside.h"
#include "vlplatform/module.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"

namespace {

using Clock = std::chrono::steady_clock;
using fpscenario::Bytes;

constexpr uint64_t kFirstPrint = 52000;  // fingers 0..9 of the user are prints 52000..52009
constexpr LONG kFingers = 10;
constexpr uint64_t kProbePrint = kFirstPrint + 7, kProbeImpression = 9;
// A user with an account on the machine, as every enrolled user has: "nobody" exists on
// every Debian system.
const std::u16string kUser = u"nobody";

struct Bench {
  vlbench::BenchRoot root{"vlbench-fingerops"};
  std::vector<vl::Module> modules;
  vl::ComPtr<IUnknown> factory, host;
  DWORD cookie = 0;
  fpscenario::Host road;
  vl::sec::TokenPtr caller;
  vl::ComPtr<IVLGetTemplateOp> op;
  vl::ComPtr<fpscenario::CRecorder> client;
  size_t seen = 0;
  std::unique_ptr<fpscenario::CTransferred> probeEvent;
  Bytes probe;
  vl::ComPtr<IVLFPExtractor> extractor;
  vl::ComPtr<IVLFPMatcher> matcher;
  std::vector<CVLBioSample> templates;
  std::string error;

  bool Fail(const std::string& what, HRESULT hr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " 0x%08X", static_cast<unsigned>(hr));
    error = what + buf;
    return false;
  }

  bool Setup() {
    if (!root.Ok()) return Fail("no private root", E_FAIL);
    setenv("VL_MODULE_DIR", VL_LIBRARY_DIR, 1);
    // A standalone installation: the verification is local, no server check follows it.
    vl::RegKey policies;
    LSTATUS st = vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Policies", vl::KEY_ALL_ACCESS, policies);
    if (st == ERROR_SUCCESS) st = policies.SetDword(u"StandaloneMode", 1);
    if (st != ERROR_SUCCESS) return Fail("policy", HRESULT_FROM_WIN32(static_cast<DWORD>(st)));
    for (const char* path : {VL_SERVERINFO_MODULE, VL_MATCHER_MODULE, VL_CREDSTORE_MODULE, VL_OUTSIDE_MODULE,
                             VL_FINGEROPS_MODULE}) {
      vl::Module m;
      HRESULT hr = vl::LoadModule(path, m);
      if (FAILED(hr)) return Fail(std::string("load ") + path, hr);
      auto reg = reinterpret_cast<HRESULT (*)()>(m.Proc("DllRegisterServer"));
      if (!reg || FAILED(hr = reg())) return Fail(std::string("register ") + path, hr);
      modules.push_back(std::move(m));
    }
    IUnknown* f = nullptr;
    HRESULT hr = vl::CreateClassFactoryFor<vlhost::CFPHost>(&f);
    if (FAILED(hr)) return Fail("host class", hr);
    factory.Attach(f);
    hr = CoRegisterClassObject(CLSID_FPHost, factory.Get(), CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                               REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) return Fail("host class registration", hr);
    hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown,
                          reinterpret_cast<void**>(host.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) return Fail("host", hr);
    vl::ComPtr<IVLComponentInit> init;
    if (FAILED(hr = host.As(&init)) || FAILED(hr = init->Init())) return Fail("host Init", hr);
    if (FAILED(hr = road.Bind(host.Get()))) return Fail("host interfaces", hr);
    caller = vl::sec::TokenForUnixIdentity(vl::paths::SystemUid(), 0, getpid());
    return Enrol() && PrepareOperation() && PrepareEngine();
  }

  // Ten fingers from three impressions each through the engine's enroller, and a payload.
  bool Enrol() {
    vl::ComPtr<IVLFPEngine> engine;
    vl::ComPtr<IVLUsers> users;
    HRESULT hr = host->QueryInterface(IID_PPV_ARGS(&engine));
    if (SUCCEEDED(hr)) hr = host->QueryInterface(IID_PPV_ARGS(&users));
    if (FAILED(hr)) return Fail("engine or users", hr);
    vl::ComPtr<IUnknown> user;
    if (FAILED(hr = users->GetUser(kUser.c_str(), VL_USER_NAME_SAM, user.ReleaseAndGetAddressOf())))
      return Fail("user", hr);
    vl::ComPtr<IVLUserFingerprints> prints;
    vl::ComPtr<IVLUserPayload> payloads;
    if (FAILED(hr = user.As(&prints)) || FAILED(hr = user.As(&payloads))) return Fail("user interfaces", hr);
    vl::ComPtr<IVLFPExtractor> x;
    vl::ComPtr<IVLFPEnroller> enroller;
    if (FAILED(hr = engine->CreateExtractor(x.ReleaseAndGetAddressOf())) ||
        FAILED(hr = engine->CreateEnroller(enroller.ReleaseAndGetAddressOf())))
      return Fail("extractor or enroller", hr);
    for (LONG finger = 0; finger < kFingers; ++finger) {
      enroller->StartEnrollment();
      for (uint64_t i = 1; i <= 3; ++i) {
        Bytes raw = fpscenario::Impression(kFirstPrint + finger, i);
        CVLBioSample image(CRYPTOAPI_BLOB{static_cast<DWORD>(raw.size()), raw.data()}, VL_SAMPLE_TYPE_IMAGE);
        CVLBioSample features;
        VLExtractQuality q{};
        if (FAILED(hr = x->Extract(&image, VL_EXTRACT_PURPOSE_ENROLL, &q, &features))) return Fail("extract", hr);
        enroller->AddToEnrollment(&features);
      }
      CVLBioSample t;
      if (FAILED(hr = enroller->GetEnrollmentSample(&t))) return Fail("template", hr);
      enroller->FinishEnrollment();
      CHeapBlob enc;
      t.Encode(enc);
      if (FAILED(hr = prints->SetFingerprint(finger, &enc))) return Fail("store template", hr);
      templates.emplace_back();
      templates.back().Decode(&enc);
    }
    CHeapBlob payload, pub, sym;
    if (FAILED(hr = GeneratePayload(payload, pub, sym)) || FAILED(hr = payloads->SetPayload(&payload)))
      return Fail("payload", hr);
    return true;
  }

  // One verify-type get-template operation of the caller, reused for every capture.
  bool PrepareOperation() {
    vl::ComPtr<IUnknown> unk;
    HRESULT hr = road.components->GetComponent(VLTYPE_GetTemplateOp, unk.ReleaseAndGetAddressOf());
    if (FAILED(hr) || FAILED(hr = unk.As(&op))) return Fail("get-template operation", hr);
    if (FAILED(hr = vl::CreateComInstance<fpscenario::CRecorder>(client.ReleaseAndGetAddressOf())))
      return Fail("client", hr);
    vl::sec::CallerTokenScope as(caller, vl::sec::CallKind::Rpc);
    OP_PARAMS_SUBSCRIBE params{2, static_cast<ULONG>(getpid()), GUID{}};
    hr = op->CreateOperation(static_cast<IVLDataCallback*>(client.Get()), &params, nullptr, 0, 0,
                             VL_SAMPLE_TYPE_VERIFY);
    if (FAILED(hr)) return Fail("CreateOperation", hr);
    probe = fpscenario::Impression(kProbePrint, kProbeImpression);
    probeEvent = std::make_unique<fpscenario::CTransferred>(probe);
    return true;
  }

  bool PrepareEngine() {
    vl::ComPtr<IVLFPEngine> engine;
    HRESULT hr = host->QueryInterface(IID_PPV_ARGS(&engine));
    if (FAILED(hr) || FAILED(hr = engine->CreateExtractor(extractor.ReleaseAndGetAddressOf())) ||
        FAILED(hr = engine->CreateMatcher(matcher.ReleaseAndGetAddressOf())))
      return Fail("engine", hr);
    return true;
  }

  // The road: capture event to Authenticate's answer. The matched finger, or -1.
  int Verify() {
    if (FAILED(probeEvent->To(op.Get()))) return -1;
    ULONG handle = 0;
    if (!client->WaitCompletion(seen, PRMID_TEMPLATE, handle, seen)) return -1;
    int matched = -1;
    Bytes payload;
    HRESULT hr = road.Authenticate(caller, handle, kUser, VL_USER_NAME_SAM, matched, payload);
    return hr == S_OK && !payload.empty() ? matched : -1;
  }

  // The engine alone: extraction of the same image and a ten-template MatchEx.
  LONG EngineAlone() {
    CVLBioSample image(CRYPTOAPI_BLOB{static_cast<DWORD>(probe.size()), probe.data()}, VL_SAMPLE_TYPE_IMAGE);
    CVLBioSample features;
    VLExtractQuality q{};
    if (FAILED(extractor->Extract(&image, VL_EXTRACT_PURPOSE_VERIFY, &q, &features))) return -1;
    std::vector<VL_BIO_SAMPLE*> set;
    for (CVLBioSample& t : templates) set.push_back(&t);
    LONG score = 0, index = -1, matched = 0;
    if (FAILED(matcher->MatchEx(1, static_cast<LONG>(set.size()), set.data(), &features, &score, &index, &matched)))
      return -1;
    return matched ? index : -1;
  }

  ~Bench() {
    op.Reset();
    road = {};
    if (host) {
      vl::ComPtr<IVLComponentInit> init;
      if (SUCCEEDED(host.As(&init))) init->Term();
      host.Reset();
    }
    if (cookie) CoRevokeClassObject(cookie);
    factory.Reset();
  }
};

Bench* g_bench = nullptr;

void BM_VerificationThroughTheHost(benchmark::State& state) {
  for (auto _ : state)
    if (g_bench->Verify() < 0) state.SkipWithError("verification failed");
}
BENCHMARK(BM_VerificationThroughTheHost)->Unit(benchmark::kMillisecond);

void BM_ExtractionAndMatchExAlone(benchmark::State& state) {
  for (auto _ : state)
    if (g_bench->EngineAlone() < 0) state.SkipWithError("engine failed");
}
BENCHMARK(BM_ExtractionAndMatchExAlone)->Unit(benchmark::kMillisecond);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 40;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--samples") && i + 1 < argc)
      samples = std::max(1, std::atoi(argv[++i]));
    else
      rest.push_back(argv[i]);
  }
  Bench bench;
  if (!bench.Setup()) {
    std::fprintf(stderr, "bench_fingerops: %s\n", bench.error.c_str());
    return 1;
  }
  g_bench = &bench;
  const int expected = static_cast<int>(kProbePrint - kFirstPrint);
  if (bench.Verify() != expected || bench.EngineAlone() != expected) {
    std::fprintf(stderr, "bench_fingerops: the probe does not verify as finger %d\n", expected);
    return 1;
  }
  // Interleaved samples of both, medians.
  std::vector<double> road, alone;
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    bench.Verify();
    auto t1 = Clock::now();
    bench.EngineAlone();
    auto t2 = Clock::now();
    road.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    alone.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double r = Median(road), a = Median(alone);
  std::printf("verification through the host: median %.3f ms; extraction + MatchEx alone: median %.3f ms\n", r, a);
  std::printf("ratio %.3f (goal <= 1.2) over %d interleaved samples: %s\n", a > 0 ? r / a : 0.0, samples,
              a > 0 && r / a <= 1.2 ? "met" : "NOT met");
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_bench = nullptr;
  return 0;
}
