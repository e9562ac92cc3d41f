/*
 * Keeps one reference-counted WinBio session on a single unit of a private pool, and moves payload
 * records through that unit's storage control codes. Configure stores the flags, instance id and
 * database while no session is open. Open re-resolves the unit id every time it really opens, and
 * further Opens and Closes only move m_openCount until the last Close releases the handle. Every
 * member is guarded by the recursive m_lock, so FindUnitId can relock it from inside Open or
 * Configure. Each payload message locks the unit, runs one control call on a CVLWbfPayload buffer
 * and unlocks, with exceptions turned into HRESULTs.
 */
#include "winbiosession.h"

#include <cstring>

#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

CVLWinBioSession::~CVLWinBioSession() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_handle) vlwbf::CloseSession(m_handle);
  m_handle = 0;
}

HRESULT CVLWinBioSession::Configure(WINBIO_SESSION_FLAGS flags, const std::u16string& instanceId, const GUID& database) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_handle) return HRESULT_FROM_WIN32(ERROR_BUSY);
  m_flags = flags;
  m_instanceId = instanceId;
  // The id is resolved here so that GetUnitId has a value before Open, which resolves it again.
  FindUnitId();
  m_openCount = 0;
  m_database = database;
  return S_OK;
}

void CVLWinBioSession::FindUnitId() {
  VL_TRACE_SCOPE("CVLWinBioSession::FindUnitId");
  WINBIO_UNIT_SCHEMA* units = nullptr;
  size_t count = 0;
  HRESULT hr = vlwbf::EnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &units, &count);
  if (FAILED(hr)) {
    _vlScope.Trace(0, "WinBioEnumBiometricUnits: 0x%X", unsigned(hr));
    return;
  }
  bool found = false;
  // Stops at the first unit whose instance id matches ignoring case; with no match the id falls
  // back to 0.
  for (size_t i = 0; i < count && !found; ++i) {
    if (vl::CompareNoCase(std::u16string_view(units[i].DeviceInstanceId), m_instanceId) == 0) {
      std::lock_guard<std::recursive_mutex> g(m_lock);
      m_unitId = units[i].UnitId;
      found = true;
      _vlScope.Trace(0, "New id %d", int(m_unitId));
    }
  }
  if (!found) {
    _vlScope.Trace(0, "We cannot find attached device yet...");
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_unitId = 0;
    _vlScope.Trace(0, "0x%X", unsigned(WINBIO_E_INVALID_UNIT));
  }
  // The unit array from the library is handed back through Free whether or not a match was found.
  if (units) vlwbf::Free(units);
}

HRESULT CVLWinBioSession::Open() {
  VL_TRACE_SCOPE("CVLWinBioSession::Open");
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_handle) {
    // Nested Open: the handle already exists, so only the count rises, and each such call needs
    // its own Close.
    ++m_openCount;
    _vlScope.Trace(0, "Already opened... Count %d", int(m_openCount));
    return S_FALSE;
  }
  m_openCount = 0;
  FindUnitId();
  WINBIO_UNIT_ID unit = m_unitId;
  GUID database = m_database;
  // Opens on exactly one unit, passing local copies so the library writes nothing into m_unitId or
  // m_database; on failure m_handle is zeroed so the next Open tries afresh.
  HRESULT hr = vlwbf::OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, m_flags, &unit, 1, &database, &m_handle);
  if (SUCCEEDED(hr)) {
    m_openCount = 1;
  } else {
    m_handle = 0;
  }
  _vlScope.Trace(0, "Session opened with error 0x%X, Count %d", unsigned(hr), int(m_openCount));
  return hr;
}

HRESULT CVLWinBioSession::Close() {
  VL_TRACE_SCOPE("CVLWinBioSession::Close");
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_handle) {
    _vlScope.Trace(0, "Session is zero! Count %d", int(m_openCount));
    return S_FALSE;
  }
  // Example: Open, Open gives a count of 2; the first Close drops it to 1 and keeps the handle,
  // and the second reaches 0 and closes it.
  --m_openCount;
  _vlScope.Trace(0, "Count %d", int(m_openCount));
  if (m_openCount < 1) {
    _vlScope.Trace(0, "Time to release the session...");
    vlwbf::CloseSession(m_handle);
    m_handle = 0;
    m_openCount = 0;
  }
  return S_OK;
}

WINBIO_UNIT_ID CVLWinBioSession::GetUnitId() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_unitId;
}

WINBIO_SESSION_HANDLE CVLWinBioSession::Handle() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_handle;
}

LONG CVLWinBioSession::OpenCount() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_openCount;
}

HRESULT CVLWbfPayload::Allocate(size_t n) {
  try {
    // Example: n = 10 gives 533 zero bytes, made of 516 for the user, 4 for the length, 10 for the
    // payload and 3 trailing zeros.
    m_buffer.assign(n + kOverhead, 0);
  } catch (const std::bad_alloc&) {
    m_buffer.clear();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CVLWbfPayload::Set(const std::u16string& user, const std::vector<uint8_t>& payload) {
  m_buffer.clear();
  if (user.empty() || payload.empty()) return S_FALSE;
  HRESULT hr = Allocate(payload.size());
  if (FAILED(hr)) return hr;
  // At most 255 characters fill 510 of the 516 user bytes, so the text always ends in zero bytes;
  // each char16_t is stored low byte first.
  const size_t chars = std::min<size_t>(user.size(), 255);
  for (size_t i = 0; i < chars; ++i) {
    m_buffer[2 * i] = uint8_t(user[i]);
    m_buffer[2 * i + 1] = uint8_t(user[i] >> 8);
  }
  const uint32_t n = uint32_t(payload.size());
  // The length sits at offset 516 and the payload at 520, in host byte order.
  std::memcpy(m_buffer.data() + kUserBytes, &n, 4);
  std::memcpy(m_buffer.data() + kUserBytes + 4, payload.data(), n);
  return S_OK;
}

uint32_t CVLWbfPayload::Length() const {
  // A buffer shorter than the fixed overhead has no length field, as after Set returned S_FALSE.
  if (m_buffer.size() < kOverhead) return 0;
  uint32_t n;
  std::memcpy(&n, m_buffer.data() + kUserBytes, 4);
  return n;
}

namespace {

// Maps what a message body throws: vl::com_error to its own code, bad_alloc to E_OUTOFMEMORY and
// anything else to E_UNEXPECTED.
template <class Fn>
HRESULT Guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const vl::com_error& e) {
    return e.Error();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

HRESULT WBFWritePayload(WINBIO_SESSION_HANDLE session, WINBIO_UNIT_ID unit, const std::u16string& userSid,
                        WINBIO_BIOMETRIC_SUBTYPE, const std::vector<uint8_t>& payload) {
  VL_TRACE_SCOPE("WBFWritePayload");
  return Guarded([&]() -> HRESULT {
    HRESULT hr = vlwbf::LockUnit(session, unit);
    _vlScope.Trace(0, "Lock unit called with error 0x%X", unsigned(hr));
    if (FAILED(hr)) return hr;
    CVLWbfPayload record;
    hr = record.Set(userSid, payload);
    ULONG status = 0;
    if (hr == S_OK) {
      UCHAR reply[100] = {};
      size_t got = 0;
      hr = vlwbf::ControlUnit(session, unit, WINBIO_COMPONENT_STORAGE, VL_WBF_CTL_WRITE_PAYLOAD, record.Buffer().data(),
                              record.Buffer().size(), reply, sizeof reply, &got, &status);
    } else if (hr == S_FALSE) {
      // An empty user or payload sends no control call, but the unit is still unlocked below.
      hr = E_INVALIDARG;  // nothing to write
    }
    vlwbf::UnlockUnit(session, unit);
    _vlScope.Trace(0, "Payload set with error 0x%X, Status 0x%X", unsigned(hr), unsigned(status));
    return hr;
  });
}

HRESULT WBFReadPayload(WINBIO_SESSION_HANDLE session, WINBIO_UNIT_ID unit, const WINBIO_IDENTITY& identity,
                       WINBIO_BIOMETRIC_SUBTYPE finger, std::vector<uint8_t>& payload) {
  VL_TRACE_SCOPE("WBFReadPayload");
  return Guarded([&]() -> HRESULT {
    HRESULT hr = vlwbf::LockUnit(session, unit);
    _vlScope.Trace(0, "Lock unit called with error 0x%X", unsigned(hr));
    if (FAILED(hr)) return hr;
    CVLWbfPayload record;
    // Room for the largest accepted reply: 2048 + 523 = 2571 bytes.
    hr = record.Allocate(CVLWbfPayload::kMaxRead);
    size_t got = 0;
    if (SUCCEEDED(hr)) {
      UCHAR request[80] = {};
      // The request is the identity copied to the start of an 80-byte block, with the finger
      // subtype in byte 76.
      std::memcpy(request, &identity, sizeof identity);
      request[76] = finger;
      ULONG status = 0;
      hr = vlwbf::ControlUnit(session, unit, WINBIO_COMPONENT_STORAGE, VL_WBF_CTL_READ_PAYLOAD, request, sizeof request,
                              record.Buffer().data(), record.Buffer().size(), &got, &status);
    }
    _vlScope.Trace(0, "Get payload with error 0x%X, size %d", unsigned(hr), int(record.Length()));
    vlwbf::UnlockUnit(session, unit);
    if (FAILED(hr)) return hr;
    const uint32_t n = record.Length();
    // Rejects a length field over 2048, a received count beyond the buffer, or a payload ending
    // past the bytes received; e.g. got = 600 with n = 100 needs 520 + 100 = 620 and fails.
    if (n > CVLWbfPayload::kMaxRead || got > record.Buffer().size() || size_t(n) + CVLWbfPayload::kUserBytes + 4 > got)
      return WINBIO_E_INVALID_BUFFER;
    const uint8_t* bytes = record.Buffer().data() + CVLWbfPayload::kUserBytes + 4;
    payload.assign(bytes, bytes + n);
    return S_OK;
  });
}
