// The behaviour-check credential chain on outside text: the outer credential (base64url
// text), the multi-factor credential in its "data", the capture array in "BCToken" and the
// capture record of each sample. Only the records' own COM errors may leave them.
#include <cstdint>
#include <string>
#include <vector>

#include "vlcommon/behaviorjs.h"
#include "vlplatform/text.h"

namespace {

template <class F>
void Try(F&& f) {
  try {
    f();
  } catch (const vl::com_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = vl::W(text);
  Try([&] {
    CVLJsonCredentialEx outer(wide, true);
    outer.ReadGuid();
    CBCExtraCredential extra(outer.ReadData());
    extra.m_StrongToken.ReadGuid();
    CHeapBlob strong;
    extra.m_StrongToken.ReadBytes(strong);
    extra.m_BCToken.ReadGuid();
    std::string captures = vl::U8(extra.m_BCToken.ReadText());
    std::vector<Json::Value> samples;
    VlParseCaptureArray(captures, samples);
    for (const auto& v : samples) {
      Try([&] {
        CVLJsonBioSample s;
        s.FromValue(v);
        VL_JSON_SAMPLE_HEADER h;
        s.GetHeader(h);
        std::string firText;
        vl::ThrowIfFailed(s.GetData(firText));
        CVLJsonBCFIR fir(firText);
        fir.GetVersion();
        CHeapBlob bytes;
        fir.GetData(bytes);
      });
    }
  });
  // The same text as the plain forms of each record.
  Try([&] { CVLJsonCredentialEx(wide, false).ReadText(); });
  Try([&] { CVLJsonBCFIR fir(text); });
  Try([&] {
    std::vector<Json::Value> samples;
    VlParseCaptureArray(text, samples);
  });
  return 0;
}
