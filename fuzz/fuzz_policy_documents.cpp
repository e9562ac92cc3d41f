// The workgroup policy document readers over any bytes: as a file's bytes (UTF-8 or
// UTF-16 after a byte-order mark) and as text handed over as a string, through the
// settings, domains and authentication-policy readers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vlserverinfo/src/xmldoc.h"

namespace {

class Sink : public vlsi::CExtXMLPacker {
 public:
  using CExtXMLPacker::CExtXMLPacker;
  HRESULT FromBytes(const uint8_t* data, size_t size) {
    m_hr = LoadBytes(std::string(reinterpret_cast<const char*>(data), size));
    return m_hr;
  }
  HRESULT SetPolicyValues(DWORD count, const VL_SERVER_INFO_EX* values) override {
    for (DWORD i = 0; i < count; ++i) {
      for (const WCHAR* p = values[i].name; *p; ++p) sum += *p;
      if (values[i].value.type == VL_VALUE_ARRAY)
        for (DWORD k = 0; k < values[i].value.array.count; ++k) sum += values[i].value.array.items[k].qwValue;
    }
    return (sum & 0xFF) == 0x5A ? E_INVALIDARG : S_OK;  // a receiver that sometimes refuses
  }
  HRESULT ActivateDomains(const vlsi::DomainList& domains) override {
    sum += domains.size();
    return S_OK;
  }
  uint64_t sum = 0;
};

void Run(Sink& s) {
  s.ProcessVLSettings();
  s.ProcessVLDomains();
  s.ProcessVLAuthPolicies();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    Sink bytes;
    bytes.FromBytes(data, size);
    Run(bytes);
  }
  // The same bytes as UTF-16 text (pairs of bytes, little-endian).
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  for (char16_t& c : text)
    if (!c) c = u' ';
  Sink fromText(text.c_str());
  Run(fromText);
  return 0;
}
