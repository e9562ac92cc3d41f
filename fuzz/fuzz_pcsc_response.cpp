// Card answers through the PC/SC access classes: CheckResponse, GetCardID and
// SelectApplet behind a transmit that answers the input, and the reader-state,
// multi-string and ATR conversions on the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "cardstokens/include/scardapih.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;

LONG FuzzTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, const BYTE*, DWORD, SCARD_IO_REQUEST*, BYTE* out,
                  DWORD* outLength) {
  if (g_size > *outLength) return SCARD_E_INSUFFICIENT_BUFFER;
  memcpy(out, g_data, g_size);
  *outLength = static_cast<DWORD>(g_size);
  return 0;
}

// The table with only the transmit bound, installed as the module's binding.
class FuzzHelper : public CSCardAPIAdvHelper {
 public:
  FuzzHelper() {
    static SCARD_API_FUNCTIONS_LIST table{};
    table.pfnSCardTransmit = FuzzTransmit;
    m_pAPIFunctionsList = &table;
    m_bAPILoaded = true;
    m_lAPIRefCount = 2;  // never unbound: the destructor drops one
    m_hCard = 1;
    m_dwActiveProtocol = SCARD_PROTOCOL_T1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_data = data;
  g_size = size;
  FuzzHelper h;
  try {
    (void)CSCardAPIAdvHelper::CheckResponse(data, static_cast<DWORD>(size), true);
  } catch (...) {
  }
  BYTE id[64];
  DWORD n = 0;
  (void)h.GetCardID(id, &n);
  if (n > 64) __builtin_trap();
  const BYTE aid[] = {0xA0, 0x00, 0x00, 0x03, 0x08};
  (void)h.SelectApplet(aid, sizeof aid, 0);
  (void)h.IsFIDOcard();

  const std::u16string wide = vlscard::MultiToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)vlscard::MultiToNarrow(wide);
  (void)vlscard::SplitMulti(wide.data(), wide.size());
  std::u16string units(size / 2, u'\0');
  if (!units.empty()) memcpy(units.data(), data, units.size() * 2);
  (void)vlscard::MultiToNarrow(units);
  (void)vlscard::SplitMulti(units.data(), units.size());

  SCARD_READERSTATEW st{};
  DWORD event = 0, length = 0;
  if (size >= 8) {
    memcpy(&event, data, 4);
    memcpy(&length, data + 4, 4);
  }
  vlscard::ToWindowsState(event, size > 8 ? data + 8 : nullptr, std::min<DWORD>(length, DWORD(size > 8 ? size - 8 : 0)),
                          st);
  if (st.cbAtr > sizeof st.rgbAtr) __builtin_trap();
  const size_t atrLength = vlscard::AtrLength(data, std::min<size_t>(size, SCARD_ATR_LENGTH));
  if (atrLength > std::min<size_t>(size, SCARD_ATR_LENGTH)) __builtin_trap();
  (void)vlscard::AtrMatches(data, atrLength, data, nullptr, atrLength);
  (void)vlscard::CardStateFromNative(event, length & 3);
  return 0;
}
