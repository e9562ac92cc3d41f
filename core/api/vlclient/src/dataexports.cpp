// The client exports of user attributes, secrets, protected data and persistent data.
// Secret and data buffers are wiped before they are freed; their contents are never
// traced.
#include <cstring>
#include <utility>
#include <vector>

#include "rpcclient.h"
#include "varianttransport.h"
#include "vlclient/rpcvlclient.h"
#include "vlclient/userdata.h"
#include "vlcommon/asn.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"

// C linkage and default visibility make these functions the library's public entry points.
#define VLCLIENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace vlclient {

namespace {

// The decoded reply value copied to the caller, whatever the result; the manager's
// result, or the decoding failure of a successful call.
HRESULT HandValue(HRESULT hr, const Reply& reply, VARIANT* value) {
  // The reply is decoded and copied into value whatever the server answered, so a failed call can
  // still return a value.
  vl::Variant decoded;
  HRESULT d = DecodeVariant(reply.bytes, reply.bytes ? reply.size : 0, &decoded);
  if (SUCCEEDED(d)) d = VariantCopy(value, &decoded);
  // The server's result takes precedence. A decode or copy failure replaces it only when the
  // server succeeded, so E_FAIL from the server stays E_FAIL.
  return FAILED(d) && SUCCEEDED(hr) ? d : hr;
}

// A copy of bytes from the client allocator, as a blob; false when out of memory.
bool CopyToClient(const BYTE* p, DWORD cb, CRYPTOAPI_BLOB& out) {
  // The output is reset first. Empty or null input counts as success with the blob {0, nullptr}.
  out = CRYPTOAPI_BLOB{0, nullptr};
  if (!cb || !p) return true;
  auto* copy = static_cast<BYTE*>(_vlfp_allocator::Alloc(cb));
  if (!copy) return false;
  std::memcpy(copy, p, cb);
  out = CRYPTOAPI_BLOB{cb, copy};
  return true;
}

// One element of a secret reply: {name, status, content}; false when it is not one.
bool ReadSecretEntry(CVLAsnSequence& reply, HRESULT& status, CHeapBlob& content) {
  // Each entry is a nested sequence with at least three items. The name is skipped with Next, and
  // s keeps E_FAIL if the status cannot be read.
  CVLAsnSequence one;
  if (!reply.ReadSequence(one) || one.Count() < 3) return false;
  uint32_t s = static_cast<uint32_t>(E_FAIL);
  one.Next();
  one.ReadULong(s).ReadBlob(content);
  status = static_cast<HRESULT>(s);
  return true;
}

// A missing blob travels as an empty byte array.
const BYTE kNoBytes[1] = {0};
// A blob with a null data pointer counts as size 0, whatever its cbData.
DWORD Size(const CRYPTOAPI_BLOB* b) { return b && b->pbData ? b->cbData : 0; }
// Never returns null, so the RPC always receives a byte pointer, pointing at kNoBytes for a
// missing blob.
const BYTE* Bytes(const CRYPTOAPI_BLOB* b) { return b && b->pbData ? b->pbData : kNoBytes; }

// Hands the reply to the caller's blob, or wipes it when there is none.
void HandBlob(Reply& reply, CRYPTOAPI_BLOB* out) {
  // With no output blob, the reply is left in reply.
  if (!out) return;
  out->cbData = reply.bytes ? reply.size : 0;
  // Ownership of the reply bytes moves to the caller, and reply keeps neither a pointer nor a
  // size.
  out->pbData = std::exchange(reply.bytes, nullptr);
  reply.size = 0;
}

// A persistent-data call: its own binding, no lock, no initialisation.
template <class F>
HRESULT PersistentCall(const char* name, F&& call) {
  VL_TRACE_SCOPE(name);
  // Persistent calls skip CallExport, so they neither take the API lock nor need VLFPInit. Guard
  // turns exceptions into an HRESULT.
  HRESULT hr = vl::Guard([&] { return OnOwnBinding(call); });
  _vlScope.Trace(0, "%s, result: 0x%08X", name, static_cast<unsigned>(hr));
  return hr;
}

}  // namespace

}  // namespace vlclient

using namespace vlclient;

// ---- attributes ----

VLCLIENT_EXPORT HRESULT VLFPGetUserAttribute(const WCHAR* user, ULONG nameType, const WCHAR* attribute,
                                             VARIANT* value) {
  if (!value) return E_INVALIDARG;
  // value is initialised before the call, so it is valid even when CallExport fails early.
  VariantInit(value);
  return CallExport("VLFPGetUserAttribute", true, [&](handle_t h) {
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::GetUserAttribute(h, user, nameType, attribute, &reply.size, &reply.bytes));
    return HandValue(hr, reply, value);
  });
}

// Behaves like VLFPGetUserAttribute, with an extra context value passed to the server.
VLCLIENT_EXPORT HRESULT VLFPGetUserAttributeEx(const WCHAR* user, ULONG nameType, const WCHAR* attribute,
                                               ULONG context, VARIANT* value) {
  if (!value) return E_INVALIDARG;
  VariantInit(value);
  return CallExport("VLFPGetUserAttributeEx", true, [&](handle_t h) {
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(
        rpc::GetUserAttributeEx(h, user, nameType, attribute, context, &reply.size, &reply.bytes));
    return HandValue(hr, reply, value);
  });
}

VLCLIENT_EXPORT HRESULT VLFPWriteUserAttribute(const WCHAR* user, ULONG nameType, const WCHAR* attribute,
                                               ULONG flags, ULONG context, const VARIANT* value) {
  if (!value) return E_INVALIDARG;
  return CallExport("VLFPWriteUserAttribute", true, [&](handle_t) -> HRESULT {
    CHeapBlob encoded;
    // The variant is encoded before any RPC. An encoding failure returns at once.
    HRESULT hr = EncodeVariant(*value, encoded);
    if (FAILED(hr)) return hr;
    hr = OnOwnBinding([&](handle_t h) {
      return rpc::HResultFromWire(
          rpc::PutUserAttribute(h, user, nameType, attribute, flags, context, encoded.cbData, encoded.pbData));
    });
    // The encoded value is wiped after the call, whether it succeeded or not.
    encoded.Free(true);
    return hr;
  });
}

// ---- secrets ----

VLCLIENT_EXPORT HRESULT VLFPDoesSecretExist(const WCHAR* user, ULONG nameType, const WCHAR* secret) {
  // user, nameType and secret reach the server unchecked.
  return CallExport("VLFPDoesSecretExist", true, [&](handle_t h) {
    VL_TRACE_SCOPE("VLFPDoesSecretExist");
    _vlScope.TraceW(0, "User %ls", user ? user : u"(null)");
    return rpc::HResultFromWire(rpc::IsSecretExists(h, user, nameType, secret));
  });
}

VLCLIENT_EXPORT HRESULT VLFPReadSecretContent(ULONG context, const WCHAR* secret, CRYPTOAPI_BLOB* content) {
  // A null or empty secret name, or a null output blob, is rejected before the lock is taken.
  if (!secret || !secret[0] || !content) return E_INVALIDARG;
  return CallExport("VLFPReadSecretContent", true, [&](handle_t) {
    return OnOwnBinding([&](handle_t h) -> HRESULT {
      Reply reply;
      const WCHAR* names[] = {secret};
      // The request carries a single name, so the reply is expected to hold one entry.
      HRESULT hr = rpc::HResultFromWire(rpc::ReadSecret(h, context, 1, names, &reply.size, &reply.bytes));
      if (FAILED(hr)) return hr;
      CVLAsnSequence seq;
      HRESULT status = E_FAIL;
      CHeapBlob bytes;
      // A successful call whose reply is missing, undecodable or lacks a well-formed first entry
      // gives NTE_BAD_DATA.
      if (!reply.bytes || !seq.Decode(reply.bytes, reply.size) || !ReadSecretEntry(seq, status, bytes))
        return NTE_BAD_DATA;
      // The entry's own status becomes the export's result when it is a failure.
      if (FAILED(status)) return status;
      CRYPTOAPI_BLOB copy;
      bool ok = CopyToClient(bytes.pbData, bytes.cbData, copy);
      // The received secret is wiped before the copy's outcome is checked, so it is cleared on
      // both paths.
      bytes.Free(true);
      if (!ok) return E_OUTOFMEMORY;
      *content = copy;
      return hr;
    });
  });
}

VLCLIENT_EXPORT HRESULT VLFPReadSecretContentEx(ULONG context, ULONG count, VL_SECRET_REQUEST* requests) {
  if (count && !requests) return E_INVALIDARG;
  return CallExport("VLFPReadSecretContentEx", true, [&](handle_t) {
    return OnOwnBinding([&](handle_t h) -> HRESULT {
      // Holds at least one element, so data() is never null even when count is 0.
      std::vector<const WCHAR*> names(count ? count : 1);
      for (ULONG i = 0; i < count; ++i) {
        names[i] = requests[i].name;
        // Every content is cleared before the call. status is written only for entries that are
        // read below.
        requests[i].content = CRYPTOAPI_BLOB{0, nullptr};
      }
      Reply reply;
      HRESULT hr = rpc::HResultFromWire(rpc::ReadSecret(h, context, count, names.data(), &reply.size, &reply.bytes));
      // A failed call or an empty reply returns at once and leaves all contents empty.
      if (FAILED(hr) || !reply.bytes || !reply.size) return hr;
      CVLAsnSequence seq;
      if (!seq.Decode(reply.bytes, reply.size)) return NTE_BAD_DATA;
      // Entries are matched to requests by position and bounded by both counts. For example, 3
      // requests against 2 entries fill only the first two.
      for (ULONG i = 0; i < count && i < seq.Count(); ++i) {
        HRESULT status = E_FAIL;
        CHeapBlob bytes;
        // A malformed entry is skipped, leaving that request's status as the caller set it.
        if (!ReadSecretEntry(seq, status, bytes)) continue;
        requests[i].status = status;
        bool ok = CopyToClient(bytes.pbData, bytes.cbData, requests[i].content);
        bytes.Free(true);
        // A copy that runs out of memory marks only that request; the export still returns the
        // call's result.
        if (!ok) requests[i].status = E_OUTOFMEMORY;
      }
      return hr;
    });
  });
}

VLCLIENT_EXPORT HRESULT VLFPWriteSecretContent(ULONG context, const WCHAR* secret, const CRYPTOAPI_BLOB* content) {
  // A null content blob is answered with E_UNEXPECTED, not E_INVALIDARG. context and secret are
  // not checked.
  if (!content) return E_UNEXPECTED;
  return CallExport("VLFPWriteSecretContent", true, [&](handle_t) {
    return OnOwnBinding([&](handle_t h) {
      // Size and Bytes send a blob with a null data pointer as an empty byte array.
      return rpc::HResultFromWire(rpc::WriteSecret(h, context, secret, Size(content), Bytes(content)));
    });
  });
}

VLCLIENT_EXPORT HRESULT VLFPDeleteSecret(ULONG context, const WCHAR* secret) {
  return CallExport("VLFPDeleteSecret", true, [&](handle_t) {
    // Neither context nor secret is checked here; the server decides.
    return OnOwnBinding([&](handle_t h) { return rpc::HResultFromWire(rpc::DeleteSecret(h, context, secret)); });
  });
}

// ---- protected data ----

VLCLIENT_EXPORT HRESULT VLFPWriteProtectedData(const WCHAR* name, const CRYPTOAPI_BLOB* key, ULONG flags,
                                               const CRYPTOAPI_BLOB* data) {
  return CallExport("VLFPWriteProtectedData", true, [&](handle_t) {
    return OnOwnBinding([&](handle_t h) {
      // A missing key or data blob travels as an empty byte array.
      return rpc::HResultFromWire(
          rpc::ProtectData(h, name, Size(key), Bytes(key), flags, Size(data), Bytes(data)));
    });
  });
}

VLCLIENT_EXPORT HRESULT VLFPReadProtectedData(const WCHAR* name, const CRYPTOAPI_BLOB* key, ULONG flags,
                                              CRYPTOAPI_BLOB* data) {
  return CallExport("VLFPReadProtectedData", true, [&](handle_t) {
    return OnOwnBinding([&](handle_t h) {
      Reply reply;
      HRESULT hr =
          rpc::HResultFromWire(rpc::UnprotectData(h, name, Size(key), Bytes(key), flags, &reply.size, &reply.bytes));
      // The caller receives the unprotected bytes only on success, and frees them with
      // VLFPBufferFree.
      if (SUCCEEDED(hr)) HandBlob(reply, data);
      return hr;
    });
  });
}

// ---- persistent data ----

VLCLIENT_EXPORT HRESULT VLFPWritePersistentData(const WCHAR* user, ULONG nameType, const WCHAR* name,
                                                const CRYPTOAPI_BLOB* data, ULONG mask) {
  return PersistentCall("VLFPWritePersistentData", [&](handle_t h) {
    // A null or empty data blob is written as zero bytes, together with the caller's mask.
    return rpc::HResultFromWire(rpc::WritePersistentData(h, user, nameType, name, Size(data), Bytes(data), mask));
  });
}

VLCLIENT_EXPORT HRESULT VLFPReadPersistentData(const WCHAR* user, ULONG nameType, const WCHAR* name,
                                               CRYPTOAPI_BLOB* data) {
  return PersistentCall("VLFPReadPersistentData", [&](handle_t h) {
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::ReadPersistentData(h, user, nameType, name, &reply.size, &reply.bytes));
    // data is written only on success; HandBlob ignores a null output blob.
    if (SUCCEEDED(hr)) HandBlob(reply, data);
    return hr;
  });
}
