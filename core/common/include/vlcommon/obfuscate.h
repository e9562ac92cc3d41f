// The "VLOA" obfuscation container and its cipher.
//
// Container bytes: "VLOA", then SEQUENCE OF ANY {INTEGER version (4), OCTET STRING
// payload}; payload: SEQUENCE OF ANY {OCTET STRING starting value (8 bytes), OCTET STRING
// ciphertext}. The cipher is a 32-round XTEA variant (arithmetic right shifts of the
// signed halves) in 64-bit cipher feedback; the key is the 16 in-memory bytes of a GUID.
// The container hides data; it does not protect its integrity: a damaged ciphertext
// gives wrong bytes without an error, only the frame is checked.
//
// The keys are not built in: each role's key is a random GUID made per installation at
// first use by the system account and kept in a machine setting (ObfuscationKey).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vlcommon/cryptblob.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"

namespace vl {

constexpr DWORD kObfuscationVersion = 4;
constexpr BYTE kObfuscationMagic[4] = {'V', 'L', 'O', 'A'};

// The cipher key of a GUID: its in-memory bytes as four little-endian words.
struct VlCipherKey {
  uint32_t k[4];
};
VlCipherKey CipherKeyFromGuid(const GUID& key);

// One block in place (8 bytes: y then z, each least significant byte first).
void CipherEncryptBlock(const VlCipherKey& key, uint8_t block[8]);
// Cipher feedback over n bytes in place from the 8-byte starting value iv; decrypt
// selects which side feeds back (the ciphertext in both cases).
void CipherFeedback(const VlCipherKey& key, const uint8_t iv[8], uint8_t* data, size_t n, bool decrypt);

// A version with its data (heap memory).
struct VL_VERSIONED_BLOB {
  DWORD dwVersion;
  CRYPTOAPI_BLOB Data;
};

// Magic plus the outer sequence into out (replaced).
void WriteObfuscationContainer(DWORD version, const CRYPTOAPI_BLOB& payload, CHeapBlob& out);
// Checks the frame and gives the version and a copy of the payload item's content;
// false (version 0, payload empty) for an invalid frame.
bool ReadObfuscationContainer(const BYTE* data, DWORD cb, DWORD& version, CHeapBlob& payload);

// The roles that obfuscate data, each with its own key.
enum class ObfuscationRole : uint32_t {
  FeatureSet = 0,          // feature sets handed out of the host (also the web plug-in)
  SecureRegistration = 1,  // the secure registration operation
  CredentialStorage = 2,   // payloads of the credential storage
  KioskPassword = 3,       // the kiosk account password kept in policy
};

// Where the keys live (HKLM). The feature-set key is readable by every user, since the
// web fingerprint plug-in runs in the user's session; the others sit below a key that
// only the system account can read.
inline constexpr char16_t kObfuscationKeyPath[] = u"SOFTWARE\\Veltrane\\Core\\Obfuscation";
inline constexpr char16_t kObfuscationProtectedKeyPath[] = u"SOFTWARE\\Veltrane\\Core\\Obfuscation\\Protected";
// REG_BINARY value of 16 bytes (the GUID's in-memory form).
const char16_t* ObfuscationKeyValueName(ObfuscationRole role);

// The role's key. Read from the machine setting; when it is absent and this process
// runs as the system account, a random key is created and stored (under a file lock, so
// concurrent first uses agree). Throws the registry error as a COM error otherwise
// (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the key was never created).
GUID ObfuscationKey(ObfuscationRole role);

// A per-installation random value of size bytes: REG_BINARY value name under
// kObfuscationKeyPath (readable by every user) or, with protectedKey, under
// kObfuscationProtectedKeyPath (system account only). Created at first use by the system
// account as ObfuscationKey does; the same errors. The caller wipes the bytes.
std::vector<uint8_t> MachineRandomValue(bool protectedKey, const char16_t* name, size_t size);

// The sample scrambler's key (16 bytes, k[0] to k[3] little-endian) and starting value
// (8 bytes): 24 random bytes under kObfuscationKeyPath, readable by every component that
// scrambles or restores samples (the web fingerprint plug-in runs as the user).
inline constexpr char16_t kSampleProtectionValue[] = u"SampleProtectionKey";

}  // namespace vl
