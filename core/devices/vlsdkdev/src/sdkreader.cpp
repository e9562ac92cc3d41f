#include "sdkreader.h"

#include "vlplatform/hex.h"

ULONG VlsdkMapQuality(ULONG flags) {
  VL_TRACE_SCOPE("MapQuality");
  struct Row {
    ULONG flag;
    const char* name;
    ULONG value;
  };
  static const Row rows[] = {{VLREADERDRV_QUALITY_NOFINGER, "QUALITY_NOFINGER", 8},
                             {VLREADERDRV_QUALITY_FAKEFINGER, "QUALITY_FAKEFINGER", 22},
                             {VLREADERDRV_QUALITY_TOOLEFT, "QUALITY_TOOLEFT", 11},
                             {VLREADERDRV_QUALITY_TOORIGHT, "QUALITY_TOORIGHT", 12},
                             {VLREADERDRV_QUALITY_TOOHIGH, "QUALITY_TOOHIGH", 9},
                             {VLREADERDRV_QUALITY_TOOLOW, "QUALITY_TOOLOW", 10},
                             {VLREADERDRV_QUALITY_TOOSTRANGE, "QUALITY_TOOSTRANGE", 13}};
  for (const Row& r : rows) {
    if (flags == r.flag) {
      _vlScope.Trace(0, "quality 0x%x, %s", static_cast<unsigned>(flags), r.name);
      return r.value;
    }
  }
  _vlScope.Trace(0, "quality 0x%x, 0x%x - unknown quality code", static_cast<unsigned>(flags),
                 static_cast<unsigned>(flags));
  return 1;
}

GUID VlsdkSerialGuid(const std::string& serial, bool fromText) {
  GUID g = vl::GuidFromWString(vl::Utf8ToUtf16(serial)).value_or(GUID_NULL);
  if (fromText && vl::GuidEquals(g, GUID_NULL) && !serial.empty()) {
    std::memset(&g, 0, sizeof g);
    std::memcpy(&g, serial.data(), std::min(serial.size(), sizeof g));
  }
  return g;
}

ULONG VlsdkHexId(const std::u16string& text) {
  uint64_t v = 0;
  if (vl::ScanHex(text, v) != text.size()) return 0;
  return static_cast<ULONG>(v);  // the low 32 bits of a longer number
}
