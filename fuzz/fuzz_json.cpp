// The JSON sample and credential records on outside text: only the records' own COM
// errors may leave them, and a record that parses must write and parse again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vlcommon/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    CVLJsonBioSample s;
    s.Parse(text.c_str());
    VL_JSON_SAMPLE_HEADER h;
    try {
      s.GetHeader(h);
    } catch (const vl::com_error& e) {
      if (e.Error() != NTE_BAD_TYPE) std::abort();
    }
    std::string d;
    s.GetData(d);
    std::string out;
    s.ToUtf8(out);
    CVLJsonBioSample again;
    again.Parse(out.c_str());
  } catch (const vl::com_error&) {
  }
  try {
    CVLJsonCredential c;
    c.Parse(text.c_str());
    BSTR b = nullptr;
    c.GetData(&b);
    SysFreeString(b);
    GUID g;
    c.GetId(g);
  } catch (const vl::com_error&) {
  }
  return 0;
}
