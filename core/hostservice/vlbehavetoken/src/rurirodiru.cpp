/*
 * Bridges keystroke samples to a behavioural matching service reached over COM, keeping each
 * user's training state in a record blob kept in the host's user database. Init must run first: it
 * creates the service and stores its result in m_hLastError, which Process checks before any call.
 * _match and _train parse a JSON capture array, turn each sample into the service's input through
 * _readBCFir, and pass it with the current user record to Process, which may replace that record
 * and reports a score and a trained flag. The new score, record and training count go back into
 * the BSDataRecord blob, which _getUserData and __setUserData read and write as an encoded item
 * with a hash.
 */
#include "rurirodiru.h"

#include <string>
#include <vector>

#include "vlcommon/trace.h"
#include "vlfingerops/helpers/hostobject.h"
#include "vlinterfaces/outside.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

namespace {

// A null BSTR gives an empty string; SysStringLen keeps any embedded null characters.
std::u16string View(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// Allocation failure is thrown as E_OUTOFMEMORY, so callers never receive a null BSTR; the caller
// frees the result.
BSTR NewBstr(std::u16string_view s) {
  BSTR b = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  if (!b) vl::ThrowHr(E_OUTOFMEMORY);
  return b;
}

// The user object's IVLUserData through the host's user database.
vl::ComPtr<IVLUserData> UserData(const WCHAR* user, ULONG nameType) {
  vl::ComPtr<IVLUsers> users;
  vl::ThrowIfFailed(vlfphelpers::HostInterface(users));
  vl::ComPtr<IUnknown> object;
  vl::ThrowIfFailed(users->GetUser(user, nameType, object.ReleaseAndGetAddressOf()));
  vl::ComPtr<IVLUserData> data;
  // A missing object, a failed query or a null interface all surface as E_NOINTERFACE.
  if (!object || FAILED(object->QueryInterface(IID_PPV_ARGS(&data))) || !data) vl::ThrowHr(E_NOINTERFACE);
  return data;
}

}  // namespace

HRESULT CRurirodIruSDKHelper::Init() {
  VL_TRACE_SCOPE("CRurirodIruSDKHelper::Init()");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // The old service is dropped first, so a failed create leaves no earlier instance behind.
    m_cpChecks2 = nullptr;
    HRESULT r = CoCreateInstance(CLSID_VLBehavioService, nullptr, CLSCTX_ALL, vl::IidOf<VLBehavioService2>(),
                                 reinterpret_cast<void**>(m_cpChecks2.ReleaseAndGetAddressOf()));
    if (FAILED(r)) return r;
    if (!m_cpChecks2) return E_NOINTERFACE;
    return m_cpChecks2->Init(nullptr);
  });
  // Failed or not, the result gates every later Process call.
  m_hLastError = hr;
  _vlScope.TraceResult("", hr);
  return hr;
}

// Turns a failing result from the service into a thrown error: the service's own last error code
// and text are traced, and that code is what is thrown. If GetLastError itself fails its code is
// thrown instead, and if the reported code is not a failure nothing is thrown.
void CRurirodIruSDKHelper::CheckServiceResult(HRESULT result) {
  if (SUCCEEDED(result)) return;
  VL_TRACE_SCOPE("SDK Error");
  vl::Bstr text;
  HRESULT code = result;
  vl::ThrowIfFailed(m_cpChecks2->GetLastError(&text, &code));
  _vlScope.TraceW(0, "Error %x: %ls", static_cast<unsigned>(code), text.Get() ? text.Get() : u"");
  if (FAILED(code)) vl::ThrowHr(code);
}

HRESULT CRurirodIruSDKHelper::Process(BSTR capture, BSTR* userRecord, double* score, LONG* trained) {
  VL_TRACE_SCOPE("CRurirodIruSDKHelper::Process()");
  // A failed Init is returned before the arguments are checked.
  if (FAILED(m_hLastError)) return m_hLastError;
  if (!score || !userRecord || !trained) return E_INVALIDARG;
  HRESULT hr = vl::Guard([&] {
    HRESULT result = S_OK;
    vl::ThrowIfFailed(m_cpChecks2->Process(capture, userRecord, score, trained, &result));
    CheckServiceResult(result);
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

// Returns 0 when there is no service or the call fails; a failing result is traced through
// CheckServiceResult, but the Guard result is dropped and the count is still returned.
LONG CRurirodIruSDKHelper::TrainingCount(BSTR userRecord) {
  VL_TRACE_SCOPE("CRurirodIruSDKHelper::TrainingCount()");
  if (!m_cpChecks2) return 0;
  LONG count = 0;
  HRESULT result = S_OK;
  if (FAILED(m_cpChecks2->GetTrainingCount(userRecord, &count, &result))) count = 0;
  _vlScope.Trace(0, "User performed %d training sessions.", static_cast<int>(count));
  vl::Guard([&] { CheckServiceResult(result); });
  return count;
}

double CRurirodIruSDKHelper::_BCsdkGetThreshold() {
  VL_TRACE_SCOPE("_BCsdkGetThreshold()");
  LONG v = 0;
  vlfphelpers::ReadPolicy(u"BCMatchingThreshold", v);
  // A policy value of 1 to 100 is a percentage, so 80 gives a threshold of 0.8; 0, as when the
  // read leaves v untouched, or anything outside the range falls back to kDefaultThreshold.
  if (v >= 1 && v <= 100) {
    _vlScope.Trace(0, "Matching threshold from GPO: %d", static_cast<int>(v));
    return v / 100.0;
  }
  _vlScope.Trace(0, "Default hardcoded matching threshold: %d", 75);
  return kDefaultThreshold;
}

LONG CRurirodIruSDKHelper::_BCsdkGetMinTrainingCount() {
  VL_TRACE_SCOPE("_BCsdkGetMinTrainingCount()");
  LONG v = 0;
  vlfphelpers::ReadPolicy(u"BCMinTrainingCount", v);
  // Any non-zero policy value is returned as it is, negative ones included.
  if (v != 0) {
    _vlScope.Trace(0, "Minimal number of training sessions from GPO: %d", static_cast<int>(v));
    return v;
  }
  _vlScope.Trace(0, "Default hardcoded minimal number of training sessions: %d", 10);
  return kDefaultMinTrainingCount;
}

// With min = 10: trained with n = 12 gives 100; not trained with n = 12 gives the fixed 75;
// otherwise, trained or not, n = 4 gives 4*100/10 = 40. The product is taken in 64 bits so a large
// n cannot overflow it.
LONG CRurirodIruSDKHelper::_calculateScore(bool trained, LONG n) {
  VL_TRACE_SCOPE("_calculateScore");
  const LONG m = _BCsdkGetMinTrainingCount();
  // A negative minimum from policy would divide by a negative count; it counts as 10 here.
  const int32_t min = m > 0 ? m : kDefaultMinTrainingCount;
  if (trained && n >= min) {
    _vlScope.Trace(0, "Training complete in %d sessions.", static_cast<int>(n));
    return 100;
  }
  if (trained) {
    _vlScope.Trace(0,
                   "SDK declares training complete in %d sessions, but it's required %d sessions by policy, so it's %d "
                   "sessions left",
                   static_cast<int>(n), static_cast<int>(min), static_cast<int>(min - n));
  } else if (min < n) {
    _vlScope.Trace(0,
                   "It's required only %d sessions by policy, but SDK does not consider the training complete with %d "
                   "sessions yet.",
                   static_cast<int>(min), static_cast<int>(n));
    _vlScope.Trace(0, "Training estimation %d percents.", 75);
    return 75;
  }
  const LONG score = static_cast<LONG>(static_cast<int64_t>(n) * 100 / min);
  _vlScope.Trace(0, "Trained %d percents.", static_cast<int>(score));
  return score;
}

// A record without a user part scores 0; otherwise the stored score is returned as it is.
LONG CRurirodIruSDKHelper::__getTrainingScore(const CRYPTOAPI_BLOB& record) {
  VL_TRACE_SCOPE("__getTrainingScore()");
  BSDataRecord r(record);
  if (!r.HasUserRecord()) {
    _vlScope.Trace(0, "Empty record!");
    return 0;
  }
  LONG score = r.GetScore();
  _vlScope.Trace(0, "Training Score: %d", static_cast<int>(score));
  return score;
}

bool CRurirodIruSDKHelper::__isTrained(const CRYPTOAPI_BLOB& record, LONG* score) {
  VL_TRACE_SCOPE("__isTrained()");
  bool trained = false;
  // An empty blob counts as not trained and leaves *score unwritten; 100 or more counts as
  // trained.
  if (record.pbData && record.cbData) {
    LONG s = __getTrainingScore(record);
    if (score) *score = s;
    trained = s >= 100;
  }
  _vlScope.Trace(0, trained ? "Trained." : "NOT trained.");
  return trained;
}

bool CRurirodIruSDKHelper::__isTrained(LONG score) {
  VL_TRACE_SCOPE("__isTrained()");
  _vlScope.Trace(0, score >= 100 ? "Trained." : "NOT trained.");
  return score >= 100;
}

HRESULT CRurirodIruSDKHelper::_readBCFir(const CVLJsonBioSample& sample, BSTR* capture) {
  VL_TRACE_SCOPE("_readBCFir");
  if (!capture) return E_POINTER;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    VL_JSON_SAMPLE_HEADER h{};
    sample.GetHeader(h);
    // Checks run in order: the factor must be keystroke, a non-zero format owner is only traced,
    // the type must be raw, and the FIR version's low byte must be 1, so 0x0101 would pass.
    if (h.dwFactor != VL_JSON_FACTOR_KEYSTROKE) {
      _vlScope.Trace(0, "Wrong bio factor: %x", static_cast<unsigned>(h.dwFactor));
      return VL_E_UNSUPPORTED_TYPE;
    }
    if (h.wFormatOwner != 0)
      _vlScope.Trace(0, "Wrong format owner: %x. Must be %x.", static_cast<unsigned>(h.wFormatOwner), 0u);
    if (h.dwType != VL_JSON_DATA_RAW) {
      _vlScope.Trace(0, "Wrong Sample type: %x. Must be RAW (%x).", static_cast<unsigned>(h.dwType), 1u);
      return VL_E_UNSUPPORTED_TYPE;
    }
    std::string text;
    vl::ThrowIfFailed(sample.GetData(text));
    CVLJsonBCFIR fir(text);
    const unsigned version = static_cast<unsigned>(fir.GetVersion()) & 0xFF;
    if (version != 1) {
      _vlScope.Trace(0, "Wrong version: %x.", version);
      return VL_E_UNSUPPORTED_TYPE;
    }
    CHeapBlob bytes;
    fir.GetData(bytes);
    if (!bytes.pbData || !bytes.cbData) return E_INVALIDARG;
    _vlScope.Trace(0, "Got %d bytes of FIR data", static_cast<int>(bytes.cbData));
    // With encryption 1 the data goes through CVLBioSample::Unprotect and the clear bytes replace
    // the original ones.
    if (h.dwEncryption == 1) {
      CVLBioSample s(bytes, VL_SAMPLE_TYPE_IMAGE);
      s.Unprotect();
      bytes.Set(s.Data.cbData, s.Data.pbData);
      _vlScope.Trace(0, "Data decrypted, it's %d bytes of FIR data", static_cast<int>(bytes.cbData));
    }
    const char* p = reinterpret_cast<const char*>(bytes.pbData);
    // strnlen stops at the first null byte or at cbData, whichever comes first, so the data need
    // not end in a null.
    std::string utf8(p, strnlen(p, bytes.cbData));
    bytes.Free(true);
    *capture = NewBstr(vl::W(utf8));
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

// The BSTR is converted to UTF-8 before parsing; a null one becomes empty text.
void CRurirodIruSDKHelper::Samples(BSTR captureArray, std::vector<Json::Value>& samples) {
  std::string text;
  vl::ThrowIfFailed(WideToUtf8(View(captureArray).c_str(), text));
  VlParseCaptureArray(text, samples);
}

HRESULT CRurirodIruSDKHelper::ProcessSample(const Json::Value& v, vl::Bstr& userRecord, double& score, LONG& trained) {
  CVLJsonBioSample sample;
  sample.FromValue(v);
  vl::Bstr capture;
  HRESULT r = _readBCFir(sample, &capture);
  if (FAILED(r)) return r;
  // The record's BSTR is detached so Process can replace it through the pointer, and attached back
  // whatever the result, so userRecord owns what Process left.
  BSTR b = userRecord.Detach();
  r = Process(capture.Get(), &b, &score, &trained);
  userRecord.Attach(b);
  return r;
}

HRESULT CRurirodIruSDKHelper::_match(BSTR captureArray, CComBlob& record, bool* update, LONG* score) {
  VL_TRACE_SCOPE("_match");
  if (update) *update = false;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    bool changed = false;
    LONG s = 0;
    BSDataRecord rec(record);
    std::u16string user;
    rec.GetUserRecord(user);
    // A record with no user part reports incomplete credentials before the samples are parsed.
    if (user.empty()) return SEC_E_INCOMPLETE_CREDENTIALS;
    std::vector<Json::Value> samples;
    Samples(captureArray, samples);
    _vlScope.Trace(0, "Got array of %d BioSample(s).", static_cast<int>(samples.size()));
    if (samples.empty() || samples.size() > kMaxSamples) return NTE_BAD_DATA;
    // The count read from the record's options grows by each untrained sample's training count and
    // is written back with the record.
    LONG n = rec.GetOptions();
    vl::Bstr current(user);
    HRESULT result = NTE_BAD_DATA;
    for (size_t i = 0; i < samples.size(); ++i) {
      const std::u16string before(current.View());
      double value = 0;
      LONG trained = 0;
      HRESULT r = ProcessSample(samples[i], current, value, trained);
      // A sample that fails ends the whole call, and nothing is written back to the record.
      if (FAILED(r)) return r;
      if (trained) {
        // An earlier sample in this call was untrained, so a trained one now lifts the score to
        // 100.
        if (changed) {
          _vlScope.Trace(0, "Finally, SDK declares that training IS complete.");
          s = 100;
        }
        // The threshold is read from policy again for each trained sample; a value at or above it
        // is a match.
        const double threshold = _BCsdkGetThreshold();
        const bool match = threshold <= value;
        _vlScope.TraceW(0, "BC Sample %d processed, score: %f (threshold is %f): %ls", static_cast<int>(i + 1), value,
                        threshold, match ? u"MATCH!" : u"NO MATCH");
        if (match) {
          result = S_OK;
          if (current.View() != before) {
            _vlScope.Trace(0, "User record has been changed, must be stored.");
            changed = true;
            s = 100;
          }
          break;
        }
        // A trained sample that does not match leaves SEC_E_UNKNOWN_CREDENTIALS unless a later
        // sample changes it, so when none matches the last sample decides.
        result = SEC_E_UNKNOWN_CREDENTIALS;
      } else {
        _vlScope.Trace(0, "SDK declares that training NOT complete!");
        n += TrainingCount(current.Get());
        s = _calculateScore(false, n);
        changed = true;
        result = SEC_E_INCOMPLETE_CREDENTIALS;
      }
    }
    // An untrained sample followed by a matching one returns S_OK with changed set and score 100,
    // so the record is rewritten.
    if (changed) {
      _vlScope.Trace(0, "User record must be updated.");
      rec.Set(s, current.View(), n);
      rec.ToRecordBlob(record);
    }
    if (update) *update = changed;
    if (score) *score = s;
    return result;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// Unlike _match, an empty user record is passed on, and every sample adds its training count. The
// record is always rewritten with the score of the last sample, and a successful run returns
// SEC_E_INCOMPLETE_CREDENTIALS even when that score is 100, leaving the caller to read *score.
HRESULT CRurirodIruSDKHelper::_train(BSTR captureArray, CComBlob& record, LONG* score) {
  VL_TRACE_SCOPE("_train");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    BSDataRecord rec(record);
    std::u16string user;
    rec.GetUserRecord(user);
    std::vector<Json::Value> samples;
    Samples(captureArray, samples);
    _vlScope.Trace(0, "Got array of %d BioSample(s).", static_cast<int>(samples.size()));
    if (samples.empty() || samples.size() > kMaxSamples) return NTE_BAD_DATA;
    LONG n = rec.GetOptions();
    LONG s = 0;
    vl::Bstr current(user);
    for (const Json::Value& v : samples) {
      double value = 0;
      LONG trained = 0;
      HRESULT r = ProcessSample(v, current, value, trained);
      if (FAILED(r)) return r;
      n += TrainingCount(current.Get());
      s = _calculateScore(trained != 0, n);
    }
    rec.Set(s, current.View(), n);
    rec.ToRecordBlob(record);
    if (score) *score = s;
    return SEC_E_INCOMPLETE_CREDENTIALS;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CRurirodIruSDKHelper::_getUserData(const WCHAR* user, ULONG nameType, CComBlob& record, CComBlob& hash) {
  VL_TRACE_SCOPE("_getUserData");
  // Both outputs are emptied first, so a failed call leaves them empty.
  record.Free();
  hash.Free();
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IVLUserData> data = UserData(user, nameType);
    CRYPTOAPI_BLOB item{};
    HRESULT r = data->GetDataContent(__ID_USER_BEHAVIOR_INFO, &item);
    CComBlob owned;
    // The returned buffer is attached to a CComBlob, which then owns it.
    owned.Attach(item.cbData, item.pbData);
    if (owned.cbData) {
      HRESULT d = VlDecodeBehaviorItem(owned, record, hash);
      // A decode failure is only traced; the call still returns the GetDataContent result.
      if (FAILED(d)) _vlScope.TraceResult("the item does not decode", d);
    }
    return r;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

// Runs outside any Guard, so a failed user lookup or write is thrown to the caller; false means
// only that the encoded item was larger than kBehaviorItemMaxSize and nothing was written.
bool CRurirodIruSDKHelper::__setUserData(const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB& record,
                                         const CRYPTOAPI_BLOB& hash) {
  VL_TRACE_SCOPE("__setUserData");
  CHeapBlob item;
  VlEncodeBehaviorItem(record, hash, item);
  vl::ComPtr<IVLUserData> data = UserData(user, nameType);
  _vlScope.Trace(0, "Writing %d bytes of data ...", static_cast<int>(item.cbData));
  if (item.cbData > kBehaviorItemMaxSize) {
    _vlScope.Trace(0, "... the size of data object exceeds the allowed max size of %d bytes, update denied.",
                   static_cast<int>(kBehaviorItemMaxSize));
    return false;
  }
  vl::ThrowIfFailed(data->SetDataContent(__ID_USER_BEHAVIOR_INFO, &item));
  _vlScope.Trace(0, "... done.");
  return true;
}
