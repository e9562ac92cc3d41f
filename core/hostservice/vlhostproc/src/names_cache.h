// The name cache: translations kept in HKLM SOFTWARE\Veltrane\vlhostproc\NameTranslator.
//
// Layout: <cache key>\<source type>\<source name> holds one REG_BINARY value per wanted
// type, named by the type in decimal; the data is SEQUENCE OF ANY {INTEGER status
// (unsigned form), TIME written (UTC), BMPString translated name (only when there is
// one)}. The source name is one key name: backslashes, slashes, '%', control characters
// and a leading '.' are written as %XX (UTF-16 code unit in hex, %uXXXX above 0xFF), so a
// client's name never reaches a key outside its own; names longer than kMaxNameChars are
// not cached. Each source type keeps at most MaxEntries names (REG_DWORD "MaxEntries",
// default 10000); adding a name to a full type first drops the oldest tenth of it.
// Lifetimes in seconds: "PositiveCacheTime" (86400), "NegativeCacheTime" (300),
// "NetFailureCacheTime" (30, for 0x8007054B), read once at construction.
// The cache key is readable and writable by the system account only.
#pragma once
#include <string>

#include "vlplatform/types.h"

namespace vlhost::names {

inline constexpr char16_t kNameCacheKey[] = u"SOFTWARE\\Veltrane\\vlhostproc\\NameTranslator";
constexpr size_t kMaxNameChars = 200;

class CVLCacheNameTranslator {
 public:
  CVLCacheNameTranslator();
  virtual ~CVLCacheNameTranslator() = default;

  // S_OK with the name (and the recorded status in *status; a recorded 0x80070102 reads
  // as 0); 0x80070102 for an expired success; 0x80070002 when nothing usable is cached;
  // E_UNEXPECTED for a current value without a name; E_INVALIDARG for an empty name.
  HRESULT TranslateName(const WCHAR* name, DWORD type, DWORD desired, WCHAR** out, HRESULT* status,
                        bool allowExpired) const;
  HRESULT AddTranslation(const WCHAR* key, DWORD sourceType, DWORD desired, const WCHAR* value, HRESULT status);
  HRESULT Cleanup();

  DWORD PositiveSeconds() const { return m_positive; }
  DWORD NegativeSeconds() const { return m_negative; }
  DWORD NetFailureSeconds() const { return m_netFailure; }

  // The key name of a source name (see above); "" when it cannot be cached.
  static std::u16string KeyName(std::u16string_view name);

 private:
  void Trim(const std::u16string& typeKey);
  DWORD m_positive = 86400, m_negative = 300, m_netFailure = 30, m_maxEntries = 10000;
};

}  // namespace vlhost::names
