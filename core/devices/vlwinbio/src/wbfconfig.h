// The registry entries of the biometric service that the WBF controller writes, checks and
// removes: databases, global configurations of the capture-only databases, the private
// configuration of each secure unit, and the controller's list of units it configured
// (SOFTWARE\Veltrane\DB\WinBio). All under HKLM of the registry stand-in.
//
// Deletions remove only a configuration whose DatabaseId is the given database exactly
// (braces and letter case aside); a configuration that merely contains its text is kept.
// A private configuration that collides with another of the unit is a failure of
// RegisterDevices, and such a unit is not entered in the list.
#pragma once
#include <map>
#include <string>

#include "vlwinbio/winbio.h"

struct WBF_CONFIGURATION {
  ULONG SensorMode;  // 1 basic, 2 advanced, 0 none found
  ULONG Attributes;
  GUID DatabaseId;
  GUID DataFormat;
  WCHAR SensorAdapterBinary[260];
  WCHAR EngineAdapterBinary[260];
  WCHAR StorageAdapterBinary[260];
};

namespace vlwbf {

inline constexpr const char16_t* kDatabasesKey = u"SYSTEM\\CurrentControlSet\\services\\WbioSrvc\\Databases";
inline constexpr const char16_t* kGlobalConfigurationsKey =
    u"SYSTEM\\CurrentControlSet\\services\\WbioSrvc\\Service Providers\\Fingerprint\\Global Configurations";
inline constexpr const char16_t* kRegisteredDevicesKey = u"SOFTWARE\\Veltrane\\DB\\WinBio";

// SYSTEM\CurrentControlSet\Enum\<instance id>\Device Parameters\WinBio\Configurations
std::u16string UnitConfigurationsKey(const std::u16string& instanceId);

// The three capture-only databases and their sensor adapters, in table order.
struct UnsecuredDatabase {
  const char* id;
  const char16_t* sensorAdapter;
};
extern const UnsecuredDatabase kUnsecuredDatabases[3];

class CVLPolicyWr {
 public:
  // S_OK from the group-policy key, S_FALSE from the two local keys, else
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); a value of another type than REG_DWORD is
  // skipped.
  static HRESULT GetPolicyLong(const std::u16string& name, DWORD& value);
  static void stripLongName(const std::u16string& name, std::u16string& suffix, std::u16string& valueName);
};
DWORD GetCredentialsRoaming();

HRESULT GetDeviceMode(const WINBIO_UNIT_SCHEMA& unit, ULONG& mode);
HRESULT CheckIgnoreGlobalConfiguration(const WINBIO_UNIT_SCHEMA* unit);
void CreateConfigurationForUnsecuredDevice(const WINBIO_UNIT_SCHEMA* unit);
void CreateWinBioDatabase(const GUID& database);
void CreateGlobalConfiguration(const GUID& database, const char16_t* sensorAdapter);
HRESULT CreateCompatibleConfiguration(const WINBIO_UNIT_SCHEMA& unit, WBF_CONFIGURATION& out);
HRESULT RegisterDatabase(const WINBIO_STORAGE_SCHEMA* schema);
HRESULT RegisterPrivateConfiguration(const WINBIO_UNIT_SCHEMA& unit, const WBF_CONFIGURATION& config);
HRESULT VerifyPrivateConfiguration(const WINBIO_UNIT_SCHEMA& unit, const GUID& database);
HRESULT RegisterDevices();
void RememberDevice(const std::u16string& name, const std::u16string& instanceId);
// Instance id (as written) -> braced database GUID.
std::map<std::u16string, std::u16string> RegisteredDevices();
HRESULT FindRegisteredDevice(const std::u16string& instanceId, std::u16string& database);
HRESULT DeletePrivateConfiguration(const std::u16string& instanceId, const std::u16string& database);
HRESULT DeleteWinBioDatabaseKey(const std::u16string& name);
HRESULT DeleteGlobalConfiguration(const std::u16string& database);
HRESULT DeleteAllPrivateConfigurations();
DWORD WbfCleanup();

}  // namespace vlwbf
