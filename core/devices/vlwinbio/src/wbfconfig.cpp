/*
 * Registers fingerprint units with the Windows Biometric Framework by writing HKLM registry keys:
 * database entries under kDatabasesKey, shared entries under kGlobalConfigurationsKey, and private
 * configurations under each unit's Device Parameters. RegisterDevices drives setup. For each
 * enumerated unit that is not yet remembered, it reads the unit's own configurations through
 * CreateCompatibleConfiguration. It then either writes the fixed unsecured database set, when the
 * CredentialsRoaming policy is nonzero, or registers a fresh database and private configuration
 * and remembers the device. The remembered-device keys, each named by database GUID text and
 * holding an InstanceId, are the shared state that lookups and WbfCleanup later read to undo the
 * private setup.
 */
#include "wbfconfig.h"

#include <cstring>
#include <optional>

#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "winbioapi.h"

namespace vlwbf {

using vl::RegKey;

// Each entry pairs a database id text with the sensor adapter binary that
// CreateGlobalConfiguration writes for it. WbfCleanup deletes the global configurations of these
// same ids.
const UnsecuredDatabase kUnsecuredDatabases[3] = {
    {"{104EAC40-7559-486C-A1F6-A43353D1EDCF}", u"VLWbfSensorWS.dll"},
    {"{C8E2DCD4-883E-4791-A8EB-CC9C4D0D1727}", u"winbiosensoradapter.dll"},
    {"{4FA2BF01-8BDE-4479-884B-AA7EDDA8D25A}", u"BrcmSensorAdapter.dll"},
};

namespace {

constexpr const char16_t* kEngineAdapter = u"VLWbfEngineWS.dll";
constexpr const char16_t* kStorageAdapter = u"WinBioStorageAdapter.dll";
// Searched in this order by GetPolicyLong. A hit in the first key yields S_OK and a hit in either
// fallback key yields S_FALSE.
constexpr const char16_t* kPolicyKeys[] = {u"SOFTWARE\\Policies\\Veltrane\\Ostrel", u"SOFTWARE\\Veltrane\\Policies",
                                           u"SOFTWARE\\Veltrane\\Policies\\Default"};

// Maps a registry status to an HRESULT. ERROR_SUCCESS becomes S_OK and any other code is wrapped
// with HRESULT_FROM_WIN32.
HRESULT Hr(LSTATUS s) { return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(s)); }

// Drops the first and last characters of the GUID text. The result is the form written to
// DatabaseId and Format values and compared against in CreateGlobalConfiguration.
std::u16string Unbraced(const GUID& g) {
  std::u16string s = vl::GuidToWString(g);
  return s.substr(1, s.size() - 2);
}

// The GUID of a text with or without braces.
std::optional<GUID> GuidOf(const std::u16string& text) { return vl::GuidFromWString(text, true); }

// Accepts only non-empty, all-decimal names of at most 9 digits. This keeps std::stol in the
// allocators from overflowing, since 999999999 fits even a 32-bit long. Names with leading zeros,
// such as "007", also pass.
bool IsNumber(const std::u16string& name) {
  return !name.empty() && name.size() <= 9 && name.find_first_not_of(u"0123456789") == std::u16string::npos;
}

// Stops at the first NUL. If the 260-element buffer holds no NUL, all 260 characters are taken.
std::u16string Text(const WCHAR (&field)[260]) {
  size_t n = 0;
  while (n < 260 && field[n]) ++n;
  return std::u16string(field, n);
}

// Truncates to 259 characters so the terminator always fits. A 300-character source keeps its
// first 259 characters with out[259] set to 0.
void CopyText(WCHAR (&out)[260], const std::u16string& s) {
  size_t n = std::min<size_t>(s.size(), 259);
  std::memcpy(out, s.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

// Records the HKLM path through AddCleanupLine after each key that CreateWinBioDatabase or
// CreateGlobalConfiguration writes.
void AddCleanup(const std::u16string& path) { AddCleanupLine(u"HKLM", path.c_str(), 8, nullptr); }

// The numbered subkeys of a key, in enumeration order.
std::vector<std::u16string> NumberedSubkeys(const RegKey& key) {
  std::vector<std::u16string> out;
  std::u16string name;
  // Enumeration stops at the first non-success status, whether that is the end of the list or an
  // error. Non-numeric names are skipped but do not stop the loop.
  for (DWORD i = 0; key.EnumKey(i, name) == ERROR_SUCCESS; ++i)
    if (IsNumber(name)) out.push_back(name);
  return out;
}

// The first subkey (any name) whose DatabaseId is the database, or empty.
std::u16string SubkeyNamingDatabase(const RegKey& key, const GUID& database, bool numberedOnly) {
  std::u16string name;
  for (DWORD i = 0; key.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
    // Every caller passes false, so any subkey name is checked. Subkeys that cannot be opened or
    // lack a DatabaseId are skipped. Matching compares parsed GUIDs, so braces and letter case in
    // the stored text do not matter.
    if (numberedOnly && !IsNumber(name)) continue;
    RegKey sub;
    std::u16string id;
    if (key.OpenSubKey(name, vl::KEY_READ, sub) != ERROR_SUCCESS || sub.QueryString(u"DatabaseId", id) != ERROR_SUCCESS)
      continue;
    std::optional<GUID> g = GuidOf(id);
    if (g && *g == database) return name;
  }
  return {};
}

}  // namespace

// For instance id X the result is SYSTEM\CurrentControlSet\Enum\X\Device
// Parameters\WinBio\Configurations.
std::u16string UnitConfigurationsKey(const std::u16string& instanceId) {
  return u"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId + u"\\Device Parameters\\WinBio\\Configurations";
}

// Splits at the last backslash. For "A\B\C", valueName is "C" and suffix is "\A\B\", which is
// appended to each policy key. A name with no backslash gives an empty suffix, so the policy key
// itself is read.
void CVLPolicyWr::stripLongName(const std::u16string& name, std::u16string& suffix, std::u16string& valueName) {
  size_t at = name.rfind(u'\\');
  if (at == std::u16string::npos) {
    suffix.clear();
    valueName = name;
    return;
  }
  valueName = name.substr(at + 1);
  suffix = u"\\" + name.substr(0, at + 1);
}

HRESULT CVLPolicyWr::GetPolicyLong(const std::u16string& name, DWORD& value) {
  VL_TRACE_SCOPE("CVLPolicyWr::GetPolicyLong");
  _vlScope.Trace(0, "looking for Policy: %s", vl::U8(name).c_str());
  std::u16string suffix, valueName;
  stripLongName(name, suffix, valueName);
  // The first key holding a 4-byte REG_DWORD under valueName wins. Keys that are missing, and
  // values of another type or size, fall through to the next key.
  for (size_t i = 0; i < 3; ++i) {
    RegKey key;
    if (RegKey::Open(vl::HKEY_LOCAL_MACHINE, kPolicyKeys[i] + suffix, vl::KEY_READ, key) != ERROR_SUCCESS) continue;
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (key.QueryValue(valueName, &type, &data) != ERROR_SUCCESS || type != vl::REG_DWORD || data.size() != 4)
      continue;
    std::memcpy(&value, data.data(), 4);
    // S_FALSE still passes SUCCEEDED, so callers that test only FAILED treat a fallback hit like a
    // policy hit.
    return i == 0 ? S_OK : S_FALSE;
  }
  // value is left untouched when no key has the value.
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

DWORD GetCredentialsRoaming() {
  VL_TRACE_SCOPE("GetCredentialsRoaming");
  DWORD value = 1;
  // Defaults to 1 when no policy value exists. A 0 found in any of the three keys turns roaming
  // off.
  if (FAILED(CVLPolicyWr::GetPolicyLong(u"CredentialsRoaming", value))) value = 1;
  _vlScope.Trace(0, "Info: CredentialsRoaming value: %d", int(value));
  return value;
}

HRESULT GetDeviceMode(const WINBIO_UNIT_SCHEMA& unit, ULONG& mode) {
  VL_TRACE_SCOPE("GetDeviceMode");
  RegKey key;
  const std::u16string path = UnitConfigurationsKey(unit.DeviceInstanceId);
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ, key);
  if (s != ERROR_SUCCESS) {
    _vlScope.Trace(0, "Error! Failed to open the registry key: %s", vl::U8(path).c_str());
    return Hr(s);
  }
  // mode ends up as the SensorMode of the last readable numbered subkey, except that a subkey with
  // mode 2 stops the scan at once.
  for (const std::u16string& name : NumberedSubkeys(key)) {
    RegKey sub;
    s = key.OpenSubKey(name, vl::KEY_READ, sub);
    if (s != ERROR_SUCCESS) continue;
    DWORD m = 0;
    s = sub.QueryDword(u"SensorMode", m);
    if (s != ERROR_SUCCESS) continue;
    mode = m;
    std::u16string description;
    sub.QueryString(u"Description", description);
    _vlScope.Trace(0, "Sensor Description: %s - SensorMode: %d", vl::U8(description).c_str(), int(mode));
    if (mode == 2) break;
  }
  // Returns the status of the last step taken. With no numbered subkeys this is the Open status,
  // S_OK, and mode is unchanged. If the last subkey lacks SensorMode, an error is returned even
  // though mode may have been set earlier.
  return Hr(s);
}

HRESULT CheckIgnoreGlobalConfiguration(const WINBIO_UNIT_SCHEMA* unit) {
  VL_TRACE_SCOPE("CheckIgnoreGlobalConfiguration");
  // A null unit, as passed by RegisterDevices when no units exist, skips the reset and reports
  // S_FALSE.
  if (!unit) return S_FALSE;
  _vlScope.Trace(0, "Check ignore for %s", vl::U8(unit->DeviceInstanceId).c_str());
  RegKey key;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, UnitConfigurationsKey(unit->DeviceInstanceId),
                           vl::KEY_READ | vl::KEY_WRITE, key);
  if (s != ERROR_SUCCESS) return Hr(s);
  _vlScope.Trace(0, "Opened...");
  DWORD v = 0;
  // The current value is only traced. The key is then set to 0 in every case where it could be
  // opened, and the result of that write is returned.
  if (key.QueryDword(u"IgnoreGlobalConfigurations", v) == ERROR_SUCCESS && v) _vlScope.Trace(0, "Got value %d", int(v));
  return Hr(key.SetDword(u"IgnoreGlobalConfigurations", 0));
}

void CreateWinBioDatabase(const GUID& database) {
  VL_TRACE_SCOPE("CreateWinBioDatabase");
  RegKey dbs, key;
  // Unlike RegisterDatabase, this does not create the databases key when it is missing; it
  // silently does nothing.
  if (RegKey::Open(vl::HKEY_LOCAL_MACHINE, kDatabasesKey, vl::KEY_READ | vl::KEY_WRITE, dbs) != ERROR_SUCCESS) return;
  const std::u16string name = vl::GuidToWString(database);
  if (dbs.CreateSubKey(name, vl::KEY_READ | vl::KEY_WRITE, key) == ERROR_SUCCESS) {
    key.SetDword(u"Attributes", 1);
    key.SetDword(u"AutoCreate", 1);
    key.SetDword(u"AutoName", 1);
    key.SetDword(u"BiometricType", WINBIO_TYPE_FINGERPRINT);
    key.SetString(u"ConnectionString", u"");
    key.SetString(u"FilePath", u"");
    // Format is the unbraced null GUID, whereas RegisterDatabase writes the schema's DataFormat.
    key.SetString(u"Format", Unbraced(GUID_NULL));
    key.SetDword(u"InitialSize", 32);
  }
  // Reached even when CreateSubKey failed, so the path is recorded whenever the databases key
  // opened.
  AddCleanup(std::u16string(kDatabasesKey) + u"\\" + name);
}

void CreateGlobalConfiguration(const GUID& database, const char16_t* sensorAdapter) {
  VL_TRACE_SCOPE("CreateGlobalConfiguration");
  RegKey globals;
  if (RegKey::Open(vl::HKEY_LOCAL_MACHINE, kGlobalConfigurationsKey, vl::KEY_READ | vl::KEY_WRITE, globals) !=
      ERROR_SUCCESS)
    return;
  const std::u16string id = Unbraced(database);
  std::u16string target;
  // Tracks the largest numeric subkey name seen, so a new entry gets the next number. For names
  // "0", "1" and "5" with no match, the new key is "6"; with no numeric names it is "0".
  long highest = -1;
  std::u16string name;
  // Unlike SubkeyNamingDatabase, the DatabaseId text must equal the unbraced id exactly, so stored
  // text with braces or different letter case is not reused.
  for (DWORD i = 0; globals.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
    RegKey sub;
    std::u16string value;
    if (globals.OpenSubKey(name, vl::KEY_READ, sub) == ERROR_SUCCESS && sub.QueryString(u"DatabaseId", value) == ERROR_SUCCESS &&
        value == id) {
      target = name;
      break;
    }
    if (IsNumber(name)) highest = std::max(highest, std::stol(vl::U8(name)));
  }
  const bool created = target.empty();
  // highest covers every name because the scan only breaks when a match is found, in which case no
  // new name is needed.
  if (created) target = vl::W(std::to_string(highest + 1));
  RegKey key;
  if (globals.CreateSubKey(target, vl::KEY_READ | vl::KEY_WRITE, key) != ERROR_SUCCESS) return;
  // An existing entry keeps its DatabaseId. Only the adapter binaries and mode values are
  // rewritten, and SensorAdapterBinary only when one is given.
  if (created) key.SetString(u"DatabaseId", id);
  key.SetString(u"EngineAdapterBinary", kEngineAdapter);
  if (sensorAdapter) key.SetString(u"SensorAdapterBinary", sensorAdapter);
  key.SetString(u"StorageAdapterBinary", kStorageAdapter);
  key.SetDword(u"SensorMode", 1);
  key.SetDword(u"SystemSensor", 0);
  AddCleanup(std::u16string(kGlobalConfigurationsKey) + u"\\" + target);
}

void CreateConfigurationForUnsecuredDevice(const WINBIO_UNIT_SCHEMA* unit) {
  VL_TRACE_SCOPE("CreateConfigurationForUnsecuredDevice");
  // Runs first so the unit's IgnoreGlobalConfigurations is 0 before the shared entries are
  // written; its result is ignored.
  CheckIgnoreGlobalConfiguration(unit);
  for (const UnsecuredDatabase& db : kUnsecuredDatabases) {
    GUID g = vl::MakeGuid(db.id);
    CreateWinBioDatabase(g);
    CreateGlobalConfiguration(g, db.sensorAdapter);
  }
}

HRESULT CreateCompatibleConfiguration(const WINBIO_UNIT_SCHEMA& unit, WBF_CONFIGURATION& out) {
  VL_TRACE_SCOPE("CreateCompatibleConfiguration");
  // Zeroing out means that if no system sensor subkey qualifies, the call still returns S_OK with
  // every field empty, including DatabaseId, which RegisterDevices fills in later.
  out = {};
  WINBIO_STORAGE_SCHEMA* dbs = nullptr;
  size_t count = 0;
  HRESULT hr = EnumDatabases(WINBIO_TYPE_FINGERPRINT, &dbs, &count);
  if (FAILED(hr)) {
    _vlScope.Trace(0, "ERROR: WinBioEnumDatabases() returned: 0x%x, cannot enumerate Databases", unsigned(hr));
    return hr;
  }
  // Frees the enumerated schema array on every return path below, including the early error
  // returns inside the loop.
  struct FreeDbs {
    WINBIO_STORAGE_SCHEMA* p;
    ~FreeDbs() {
      if (p) Free(p);
    }
  } freeDbs{dbs};
  RegKey key;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, UnitConfigurationsKey(unit.DeviceInstanceId), vl::KEY_READ, key);
  if (s != ERROR_SUCCESS) return Hr(s);
  for (const std::u16string& name : NumberedSubkeys(key)) {
    RegKey sub;
    DWORD mode = 0, system = 0;
    std::u16string id, sensor, engine, storage;
    // Any numbered subkey missing one of these values fails the whole call, not just that entry.
    if ((s = key.OpenSubKey(name, vl::KEY_READ, sub)) != ERROR_SUCCESS || (s = sub.QueryDword(u"SensorMode", mode)) != ERROR_SUCCESS ||
        (s = sub.QueryDword(u"SystemSensor", system)) != ERROR_SUCCESS ||
        (s = sub.QueryString(u"DatabaseId", id)) != ERROR_SUCCESS)
      return Hr(s);
    std::optional<GUID> g = GuidOf(id);
    const WINBIO_STORAGE_SCHEMA* found = nullptr;
    // Keeps the last enumerated database whose id matches. An unparsable DatabaseId leaves found
    // null.
    for (size_t i = 0; g && i < count; ++i)
      if (dbs[i].DatabaseId == *g) found = &dbs[i];
    if (!found) {
      _vlScope.Trace(0, "ERROR: Couldn't find database : 0x%x, ", unsigned(WINBIO_E_DATABASE_CANT_FIND));
      return WINBIO_E_DATABASE_CANT_FIND;
    }
    if ((s = sub.QueryString(u"SensorAdapterBinary", sensor)) != ERROR_SUCCESS ||
        (s = sub.QueryString(u"EngineAdapterBinary", engine)) != ERROR_SUCCESS ||
        (s = sub.QueryString(u"StorageAdapterBinary", storage)) != ERROR_SUCCESS)
      return Hr(s);
    // Any SensorMode other than 1 or 2 is treated as 0.
    const ULONG m = (mode == 1 || mode == 2) ? mode : 0;
    // Only subkeys with nonzero SystemSensor are copied, and only when the mode differs from the
    // one held. Starting from 0, a system entry with mode 1 is taken, a second mode-1 entry is
    // skipped, and a mode-2 entry replaces it and ends the scan.
    if (system != 0 && m != out.SensorMode) {
      out.SensorMode = m;
      out.Attributes = found->Attributes;
      out.DataFormat = found->DataFormat;
      CopyText(out.SensorAdapterBinary, sensor);
      CopyText(out.EngineAdapterBinary, engine);
      CopyText(out.StorageAdapterBinary, storage);
      if (m == 2) break;
    }
  }
  // Subkeys after a mode-2 hit are not validated.
  return S_OK;
}

HRESULT RegisterDatabase(const WINBIO_STORAGE_SCHEMA* schema) {
  VL_TRACE_SCOPE("RegisterDatabase");
  if (!schema) {
    _vlScope.Trace(0, "ERROR: Invalid Arguments");
    return E_POINTER;
  }
  RegKey dbs, key;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, kDatabasesKey, vl::KEY_READ | vl::KEY_WRITE, dbs);
  // The databases key is created on first use. Any other open failure is returned.
  if (s == ERROR_FILE_NOT_FOUND) s = RegKey::Create(vl::HKEY_LOCAL_MACHINE, kDatabasesKey, vl::KEY_READ | vl::KEY_WRITE, dbs);
  if (s != ERROR_SUCCESS) return Hr(s);
  // The subkey is named by the braced GUID text, the same form that VerifyPrivateConfiguration and
  // DeleteWinBioDatabaseKey use to find it.
  if ((s = dbs.CreateSubKey(vl::GuidToWString(schema->DatabaseId), vl::KEY_READ | vl::KEY_WRITE, key)) != ERROR_SUCCESS)
    return Hr(s);
  // Writes stop at the first failing value and return its status, leaving a partly filled key
  // behind.
  if ((s = key.SetDword(u"Attributes", schema->Attributes)) != ERROR_SUCCESS ||
      (s = key.SetDword(u"AutoCreate", 1)) != ERROR_SUCCESS || (s = key.SetDword(u"AutoName", 1)) != ERROR_SUCCESS ||
      (s = key.SetDword(u"BiometricType", WINBIO_TYPE_FINGERPRINT)) != ERROR_SUCCESS ||
      (s = key.SetString(u"ConnectionString", u"")) != ERROR_SUCCESS || (s = key.SetString(u"FilePath", u"")) != ERROR_SUCCESS ||
      (s = key.SetString(u"Format", Unbraced(schema->DataFormat))) != ERROR_SUCCESS ||
      (s = key.SetDword(u"InitialSize", 32)) != ERROR_SUCCESS)
    return Hr(s);
  return S_OK;
}

HRESULT RegisterPrivateConfiguration(const WINBIO_UNIT_SCHEMA& unit, const WBF_CONFIGURATION& config) {
  VL_TRACE_SCOPE("RegisterPrivateConfiguration");
  RegKey key;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, UnitConfigurationsKey(unit.DeviceInstanceId),
                           vl::KEY_READ | vl::KEY_WRITE, key);
  if (s != ERROR_SUCCESS) {
    _vlScope.Trace(0, "ERROR: Failed to call RegOpenKeyExW with error: %d", int(s));
    return Hr(s);
  }
  long highest = -1;
  for (const std::u16string& name : NumberedSubkeys(key)) {
    RegKey sub;
    std::u16string id;
    // An unreadable numbered subkey aborts the registration rather than being skipped, so no
    // number is allocated past an entry that could not be checked.
    if ((s = key.OpenSubKey(name, vl::KEY_READ, sub)) != ERROR_SUCCESS || (s = sub.QueryString(u"DatabaseId", id)) != ERROR_SUCCESS) {
      _vlScope.Trace(0, "ERROR: hr = 0x%x.", unsigned(Hr(s)));
      _vlScope.Trace(0, "ERROR! Something went wrong here. ");
      return Hr(s);
    }
    std::optional<GUID> g = GuidOf(id);
    // A unit may hold at most one configuration per database; a second registration of the same id
    // is refused.
    if (g && *g == config.DatabaseId) {
      _vlScope.Trace(0, "Warning: Collision found. May be a private pool is already registered. 0x%x.",
                     unsigned(WINBIO_E_CONFIGURATION_FAILURE));
      _vlScope.Trace(0, "ERROR! Something went wrong here. ");
      return WINBIO_E_CONFIGURATION_FAILURE;
    }
    // stol cannot throw here, since NumberedSubkeys returned only names of 1 to 9 digits.
    highest = std::max(highest, std::stol(vl::U8(name)));
  }
  // For existing subkeys "0" and "1" the new one is "2". With none it is "0".
  const std::u16string target = vl::W(std::to_string(highest + 1));
  RegKey sub;
  // The entry is written with SystemSensor 0, so CreateCompatibleConfiguration, which only copies
  // system entries, never selects it.
  if ((s = key.CreateSubKey(target, vl::KEY_WRITE, sub)) != ERROR_SUCCESS ||
      (s = sub.SetString(u"DatabaseId", Unbraced(config.DatabaseId))) != ERROR_SUCCESS ||
      (s = sub.SetString(u"EngineAdapterBinary", Text(config.EngineAdapterBinary))) != ERROR_SUCCESS ||
      (s = sub.SetString(u"SensorAdapterBinary", Text(config.SensorAdapterBinary))) != ERROR_SUCCESS ||
      (s = sub.SetString(u"StorageAdapterBinary", Text(config.StorageAdapterBinary))) != ERROR_SUCCESS ||
      (s = sub.SetDword(u"SensorMode", config.SensorMode)) != ERROR_SUCCESS ||
      (s = sub.SetDword(u"SystemSensor", 0)) != ERROR_SUCCESS) {
    _vlScope.Trace(0, "ERROR! Failed to create the registry key: %s and set values for private configuration.",
                   vl::U8(target).c_str());
    return Hr(s);
  }
  return S_OK;
}

HRESULT VerifyPrivateConfiguration(const WINBIO_UNIT_SCHEMA& unit, const GUID& database) {
  VL_TRACE_SCOPE("VerifyPrivateConfiguration");
  RegKey key;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, UnitConfigurationsKey(unit.DeviceInstanceId), vl::KEY_READ, key);
  if (s != ERROR_SUCCESS) return Hr(s);
  // Fails when no subkey of the unit's configurations names the database, whatever its name.
  if (SubkeyNamingDatabase(key, database, false).empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  RegKey db;
  // The database key is looked up under its braced GUID text, as RegisterDatabase names it.
  if (RegKey::Open(vl::HKEY_LOCAL_MACHINE, std::u16string(kDatabasesKey) + u"\\" + vl::GuidToWString(database),
                   vl::KEY_READ, db) == ERROR_SUCCESS)
    return S_OK;
  _vlScope.Trace(0, "Configuration found but database does not exist! Something very wrong.");
  WBF_CONFIGURATION config;
  // The data format and attributes come from the unit's system configuration. This requires that
  // unit's databases to enumerate, so a failure there is reported as file not found.
  if (FAILED(CreateCompatibleConfiguration(unit, config))) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  WINBIO_STORAGE_SCHEMA schema{};
  schema.BiometricFactor = WINBIO_TYPE_FINGERPRINT;
  schema.DatabaseId = database;
  schema.DataFormat = config.DataFormat;
  schema.Attributes = config.Attributes;
  return RegisterDatabase(&schema);
}

void RememberDevice(const std::u16string& name, const std::u16string& instanceId) {
  RegKey key;
  // The key is named by the database GUID text and holds the unit's instance id, which
  // RegisteredDevices reads back.
  if (RegKey::Create(vl::HKEY_LOCAL_MACHINE, std::u16string(kRegisteredDevicesKey) + u"\\" + name,
                     vl::KEY_READ | vl::KEY_WRITE, key) == ERROR_SUCCESS)
    key.SetString(u"InstanceId", instanceId);
}

std::map<std::u16string, std::u16string> RegisteredDevices() {
  std::map<std::u16string, std::u16string> out;
  RegKey key;
  if (RegKey::Open(vl::HKEY_LOCAL_MACHINE, kRegisteredDevicesKey, vl::KEY_READ, key) != ERROR_SUCCESS) return out;
  std::u16string name;
  // Keys that cannot be opened or have no InstanceId are skipped. If two keys hold the same
  // instance id, the later one in enumeration order wins.
  for (DWORD i = 0; key.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
    RegKey sub;
    std::u16string instance;
    if (key.OpenSubKey(name, vl::KEY_READ, sub) == ERROR_SUCCESS && sub.QueryString(u"InstanceId", instance) == ERROR_SUCCESS)
      out[instance] = name;
  }
  return out;
}

// Reads the registry on every call. Instance ids are compared case-insensitively, and on success
// database receives the key name, which is the GUID text.
HRESULT FindRegisteredDevice(const std::u16string& instanceId, std::u16string& database) {
  if (instanceId.empty()) return E_INVALIDARG;
  for (const auto& [instance, name] : RegisteredDevices())
    if (vl::CompareNoCase(instance, instanceId) == 0) {
      database = name;
      return S_OK;
    }
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

HRESULT RegisterDevices() {
  VL_TRACE_SCOPE("RegisterDevices");
  HRESULT hr = S_OK;
  WINBIO_UNIT_SCHEMA* units = nullptr;
  size_t count = 0;
  try {
    hr = EnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &units, &count);
    if (FAILED(hr))
      _vlScope.Trace(0, "Warning: WinBioEnumBiometricUnits() returned: 0x%x, cannot enumerate readers", unsigned(hr));
    // With no units reported, only the unsecured databases and global configurations are written.
    // The loop below then does nothing.
    if (count == 0) {
      _vlScope.Trace(0, "Warning: No WinBio device is detected or driver is not installed. Registering unsecured device.");
      CreateConfigurationForUnsecuredDevice(nullptr);
    }
    const auto registered = RegisteredDevices();
    for (size_t i = 0; i < count; ++i) {
      const WINBIO_UNIT_SCHEMA& unit = units[i];
      _vlScope.Trace(0, "Info: Device Description: %s", vl::U8(unit.Description).c_str());
      std::u16string known;
      // Remembered units are skipped, so running registration again adds nothing for them.
      if (SUCCEEDED(FindRegisteredDevice(unit.DeviceInstanceId, known))) {
        _vlScope.Trace(0, "Instance %s already registered.", vl::U8(unit.DeviceInstanceId).c_str());
        continue;
      }
      WBF_CONFIGURATION config;
      hr = CreateCompatibleConfiguration(unit, config);
      if (FAILED(hr)) {
        _vlScope.Trace(0, "ERROR: CreateCompatibleConfiguration() returned: 0x%x for DeviceId: %s", unsigned(hr),
                       vl::U8(unit.DeviceInstanceId).c_str());
        continue;
      }
      // The default roaming value of 1 sends each unit to the shared unsecured setup. A private
      // database is only created when the policy is set to 0.
      if (GetCredentialsRoaming() != 0) {
        CreateConfigurationForUnsecuredDevice(&unit);
        continue;
      }
      WINBIO_STORAGE_SCHEMA schema{};
      schema.BiometricFactor = WINBIO_TYPE_FINGERPRINT;
      // Each private configuration gets a freshly generated database id, so a retry after a
      // partial failure uses a new id.
      schema.DatabaseId = vl::NewGuid();
      schema.DataFormat = config.DataFormat;
      schema.Attributes = config.Attributes;
      hr = RegisterDatabase(&schema);
      if (FAILED(hr)) {
        _vlScope.Trace(0, "ERROR: RegisterDatabase() returned: 0x%x", unsigned(hr));
        continue;
      }
      // The database must exist before the configuration names it. A failure in either step
      // continues to the next unit without remembering this one, so a later run retries it.
      config.DatabaseId = schema.DatabaseId;
      hr = RegisterPrivateConfiguration(unit, config);
      if (FAILED(hr)) {
        _vlScope.Trace(0, "ERROR: RegisterPrivateConfiguration() returned: 0x%x", unsigned(hr));
        continue;
      }
      _vlScope.Trace(0, "New private configuration registered...");
      // Recorded last, so a device is only remembered once both its database and private
      // configuration exist.
      RememberDevice(vl::GuidToWString(schema.DatabaseId), unit.DeviceInstanceId);
    }
  } catch (...) {
    _vlScope.Trace(0, "Exception caught in DllRegisterServer() call.");
    // Otherwise hr holds the result of the last step that assigned it, so a failure on an earlier
    // unit is masked when a later unit succeeds.
    hr = E_UNEXPECTED;
  }
  // The unit array is freed whether or not an exception was caught.
  if (units) Free(units);
  return hr;
}

HRESULT DeletePrivateConfiguration(const std::u16string& instanceId, const std::u16string& database) {
  VL_TRACE_SCOPE("DeletePrivateConfiguration");
  _vlScope.Trace(0, "Deleting configuration %s", vl::U8(instanceId).c_str());
  _vlScope.Trace(0, "DBName %s", vl::U8(database).c_str());
  // The database text is parsed with or without braces. Unparsable text is rejected before any
  // registry access.
  std::optional<GUID> g = GuidOf(database);
  if (!g) return E_INVALIDARG;
  RegKey key;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, UnitConfigurationsKey(instanceId), vl::KEY_ALL_ACCESS, key);
  if (s != ERROR_SUCCESS) return Hr(s);
  std::u16string name = SubkeyNamingDatabase(key, *g, false);
  // A configuration already gone counts as success, so repeated cleanup does not fail.
  if (name.empty()) return S_OK;
  _vlScope.Trace(0, "Got it %s", vl::U8(name).c_str());
  s = key.DeleteTree(name);
  _vlScope.Trace(0, "Deleted %d", int(s));
  return Hr(s);
}

HRESULT DeleteWinBioDatabaseKey(const std::u16string& name) {
  RegKey key;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, kDatabasesKey, vl::KEY_ALL_ACCESS, key);
  if (s != ERROR_SUCCESS) return Hr(s);
  // name is used as given, so it must match the key's exact name, such as the braced GUID text
  // that RememberDevice stores.
  return Hr(key.DeleteTree(name));
}

HRESULT DeleteGlobalConfiguration(const std::u16string& database) {
  std::optional<GUID> g = GuidOf(database);
  if (!g) return E_INVALIDARG;
  RegKey key;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, kGlobalConfigurationsKey, vl::KEY_ALL_ACCESS, key);
  if (s != ERROR_SUCCESS) return Hr(s);
  std::u16string name = SubkeyNamingDatabase(key, *g, false);
  // As with private configurations, a missing entry is not an error.
  return name.empty() ? S_OK : Hr(key.DeleteTree(name));
}

HRESULT DeleteAllPrivateConfigurations() {
  for (const auto& [instance, name] : RegisteredDevices()) {
    // Results are ignored, so one device that fails to clean up does not stop the others.
    DeletePrivateConfiguration(instance, name);
    DeleteWinBioDatabaseKey(name);
  }
  RegKey key;
  // The tree removal below is skipped, and reported as success, when this key cannot be opened.
  if (RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\DB", vl::KEY_ALL_ACCESS, key) != ERROR_SUCCESS) return S_OK;
  LSTATUS s = key.DeleteTree(u"WinBio");
  // A missing WinBio subtree counts as already removed.
  return s == ERROR_FILE_NOT_FOUND ? S_OK : Hr(s);
}

DWORD WbfCleanup() {
  VL_TRACE_SCOPE("WbfCleanup");
  try {
    // Global configurations are removed first, then each remembered device's private configuration
    // and database key.
    for (const UnsecuredDatabase& db : kUnsecuredDatabases) DeleteGlobalConfiguration(vl::W(db.id));
    DeleteAllPrivateConfigurations();
  } catch (...) {
    _vlScope.Trace(0, "exception in cleanup");
  }
  // Always reports 0. An exception is only traced, and anything not yet deleted stays in place.
  return 0;
}

}  // namespace vlwbf
