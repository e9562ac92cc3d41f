// A reference-counted WinBio session on one unit of a private pool, found by its device
// instance id; the payload record of the pool's private control codes and the two payload
// messages.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "winbioapi.h"

class CVLWinBioSession {
 public:
  CVLWinBioSession() = default;
  ~CVLWinBioSession();
  CVLWinBioSession(const CVLWinBioSession&) = delete;
  CVLWinBioSession& operator=(const CVLWinBioSession&) = delete;

  // S_OK, or HRESULT_FROM_WIN32(ERROR_BUSY) while the session is open (nothing changes).
  HRESULT Configure(WINBIO_SESSION_FLAGS flags, const std::u16string& instanceId, const GUID& database);
  // The result of WinBioOpenSession, or S_FALSE (count raised) when already open.
  HRESULT Open();
  // S_OK when it held an open session, S_FALSE when none was open.
  HRESULT Close();
  // Looks the unit id up by instance id (ignoring case); 0 when not attached.
  void FindUnitId();
  WINBIO_UNIT_ID GetUnitId();
  WINBIO_SESSION_HANDLE Handle();
  LONG OpenCount();

 private:
  std::recursive_mutex m_lock;
  WINBIO_SESSION_FLAGS m_flags = 0;
  WINBIO_UNIT_ID m_unitId = 0;
  std::u16string m_instanceId;
  GUID m_database = GUID_NULL;
  WINBIO_SESSION_HANDLE m_handle = 0;
  LONG m_openCount = 0;
};

// One payload record: 516-byte UTF-16 user (NUL-terminated, at most 255 characters), u32
// length n, n payload bytes, 3 zero bytes.
class CVLWbfPayload {
 public:
  static constexpr size_t kUserBytes = 516;
  static constexpr size_t kOverhead = 523;
  static constexpr size_t kMaxRead = 2048;

  // n + 523 zero bytes.
  HRESULT Allocate(size_t n);
  // S_OK with the record, or S_FALSE (no buffer) for an empty user or payload.
  HRESULT Set(const std::u16string& user, const std::vector<uint8_t>& payload);
  std::vector<uint8_t>& Buffer() { return m_buffer; }
  // The length field (0 without a buffer).
  uint32_t Length() const;

 private:
  std::vector<uint8_t> m_buffer;
};

// Writes the user's payload into the unit (lock, control 0x4421A8, unlock). A failed
// lock fails the call and writes nothing.
HRESULT WBFWritePayload(WINBIO_SESSION_HANDLE session, WINBIO_UNIT_ID unit, const std::u16string& userSid,
                        WINBIO_BIOMETRIC_SUBTYPE finger, const std::vector<uint8_t>& payload);
// Reads the payload of the identity's user (lock, control 0x4421AC, unlock). A reply whose
// length exceeds 2048 or the bytes received is WINBIO_E_INVALID_BUFFER; a failed lock
// fails the call; the out blob is changed only on success.
HRESULT WBFReadPayload(WINBIO_SESSION_HANDLE session, WINBIO_UNIT_ID unit, const WINBIO_IDENTITY& identity,
                       WINBIO_BIOMETRIC_SUBTYPE finger, std::vector<uint8_t>& payload);
