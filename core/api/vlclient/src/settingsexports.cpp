// The client exports of policy and server settings, the server poke, application policy
// and application-data notifications.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "rpcclient.h"
#include "servervalue.h"
#include "vlclient/rpcvlclient.h"
#include "vlclient/settings.h"
#include "vlcommon/asn.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"

// Gives each export C linkage and default visibility, so it stays visible in the library even when
// other symbols are built hidden.
#define VLCLIENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace vlclient {

namespace {

// Every client block is at least one byte and zero-filled. A zero size still yields a non-null
// pointer, and a string block of (n + 1) characters gets its terminator from the zeroing: for
// u"ab" six bytes are taken, four copied, and the last two stay 0. Throws E_OUTOFMEMORY instead of
// returning null.
void* ClientBlock(size_t cb) {
  void* p = _vlfp_allocator::Alloc(cb ? cb : 1);
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  std::memset(p, 0, cb ? cb : 1);
  return p;
}

// Undoes ClientValue by type. Strings and blobs are one block each. Arrays free each of their
// count elements first, then the element block. Other types own nothing. The value is zeroed at
// the end, so a second call frees nothing twice.
void FreeClientValue(VL_SERVER_VALUE& v) noexcept {
  switch (v.type) {
    case VLVAR_STRING:
      _vlfp_allocator::Free(v.pwszValue);
      break;
    case VLVAR_BLOB:
      _vlfp_allocator::Free(v.blob.pbData);
      break;
    case VLVAR_ARRAY:
      for (DWORD i = 0; v.array.items && i < v.array.count; ++i) FreeClientValue(v.array.items[i]);
      _vlfp_allocator::Free(v.array.items);
      break;
    default:
      break;
  }
  v = VL_SERVER_VALUE{};
}

// A deep copy for the caller: every string, blob and nested array a block of its own.
void ClientValue(const CVLVariant& v, VL_SERVER_VALUE& out) {
  // Starting from an empty value lets the catch block below free only what was built so far.
  out = VL_SERVER_VALUE{};
  try {
    switch (v.VarType) {
      case VLVAR_STRING: {
        size_t n = std::char_traits<char16_t>::length(v.pwszVal);
        out.pwszValue = static_cast<WCHAR*>(ClientBlock((n + 1) * sizeof(WCHAR)));
        std::memcpy(out.pwszValue, v.pwszVal, n * sizeof(WCHAR));
        break;
      }
      case VLVAR_BLOB:
        out.blob.cbData = v.blob.pbData ? v.blob.cbData : 0;
        out.blob.pbData = static_cast<BYTE*>(ClientBlock(out.blob.cbData));
        if (out.blob.cbData) std::memcpy(out.blob.pbData, v.blob.pbData, out.blob.cbData);
        break;
      case VLVAR_ARRAY: {
        DWORD n = v.array.pItems ? v.array.cItems : 0;
        // The type is set before any element is built, and count grows one element at a time. So
        // if element 2 of 5 throws, FreeClientValue frees elements 0 and 1 and the block; the
        // failing element has already freed itself in its own call.
        out.type = VLVAR_ARRAY;
        out.array.items = static_cast<VL_SERVER_VALUE*>(ClientBlock(size_t{n} * sizeof(VL_SERVER_VALUE)));
        for (DWORD i = 0; i < n; ++i) {
          ClientValue(v.array.pItems[i], out.array.items[i]);
          out.array.count = i + 1;
        }
        break;
      }
      default:
        // Other types copy 16 bytes from the blob offset, which servervalue.h asserts is the same
        // in both structures.
        std::memcpy(&out.blob, static_cast<const void*>(&v.blob), 16);
        break;
    }
    out.type = v.VarType;
  } catch (...) {
    FreeClientValue(out);
    throw;
  }
}

// Writes reply element i (or its absence) into the caller's item; the name stays.
void HandItem(CVLAsnSequence* reply, VL_SERVER_INFO_EX& item) {
  VL_TRACE_SCOPE("CVLServerInfo::Decode");
  std::u16string name;
  HRESULT status = E_UNEXPECTED;
  CVLVariant value;
  // Each item reads the next element of the shared reply sequence, so items pair with reply
  // elements by position.
  if (!reply || !DecodeServerItem(*reply, name, status, value)) {
    // A missing or unreadable element is no answer.
    item.hr = E_UNEXPECTED;
    item.value.type = VLVAR_EMPTY;
    return;
  }
  item.hr = status;
  if (FAILED(status)) {
    item.value.type = VLVAR_EMPTY;
    return;
  }
  // Only strings, the four integer types and arrays reach the caller. Any other type, blobs
  // included, is traced and answered as E_UNEXPECTED.
  switch (value.VarType) {
    case VLVAR_STRING:
    case VLVAR_ULONG:
    case VLVAR_DWORD:
    case VLVAR_LONGLONG:
    case VLVAR_ULONGLONG:
    case VLVAR_ARRAY:
      break;
    default:
      _vlScope.Trace(0, "Unexpected data type %d", static_cast<int>(value.VarType));
      item.hr = E_UNEXPECTED;
      item.value.type = VLVAR_EMPTY;
      return;
  }
  // A string without a pointer, or an array with no elements, counts as no answer as well.
  if ((value.VarType == VLVAR_STRING && !value.pwszVal) ||
      (value.VarType == VLVAR_ARRAY && (!value.array.pItems || !value.array.cItems))) {
    item.hr = E_UNEXPECTED;
    item.value.type = VLVAR_EMPTY;
    return;
  }
  try {
    ClientValue(value, item.value);
  } catch (const vl::com_error&) {
    // A failed copy keeps the item's status as E_OUTOFMEMORY with a zeroed value, so the caller
    // has nothing to free.
    item.hr = E_OUTOFMEMORY;
    item.value = VL_SERVER_VALUE{};
  }
}

// An in array is never null on the wire.
const BYTE kNoBytes[1] = {0};
// An empty request blob goes out as this one-byte array with its zero size.
const BYTE* Bytes(const CHeapBlob& b) { return b.pbData ? b.pbData : kNoBytes; }

// Decodes a read reply into the caller's items.
void HandReply(const Reply& reply, ULONG count, VL_SERVER_INFO_EX* items) {
  CVLAsnSequence seq;
  // A reply that does not decode as a sequence still walks every item, marking each E_UNEXPECTED.
  bool decoded = reply.bytes && reply.size && seq.Decode(reply.bytes, reply.size);
  for (ULONG i = 0; i < count; ++i) HandItem(decoded ? &seq : nullptr, items[i]);
}

}  // namespace

}  // namespace vlclient

using namespace vlclient;

VLCLIENT_EXPORT HRESULT VLFPGetPolicySettingsEx(ULONG count, VL_SERVER_INFO_EX* items) {
  // A zero count may come with a null array; the request is then an empty list.
  if (count && !items) return E_INVALIDARG;
  return CallExport("VLFPGetPolicySettingsEx", true, [&](handle_t h) -> HRESULT {
    CHeapBlob request;
    EncodeServerItems(count, items, request);
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::GetServerInfo(h, request.cbData, Bytes(request), &reply.size, &reply.bytes));
    if (FAILED(hr)) return hr;
    // An empty reply leaves the caller's items untouched. Otherwise each item's hr and value are
    // rewritten from its reply element.
    if (reply.bytes && reply.size) HandReply(reply, count, items);
    return hr;
  });
}

VLCLIENT_EXPORT HRESULT VLFPSetPolicySettingsEx(ULONG count, VL_SERVER_INFO_EX* items) {
  if (count && !items) return E_INVALIDARG;
  return CallExport("VLFPSetPolicySettingsEx", true, [&](handle_t h) -> HRESULT {
    CHeapBlob request;
    EncodeServerItems(count, items, request);
    // Only the host's HRESULT comes back: the manager sets an item whose hr is 0, deletes any
    // other, and reports the first failure.
    return rpc::HResultFromWire(rpc::SetServerInfo(h, request.cbData, Bytes(request)));
  });
}

VLCLIENT_EXPORT HRESULT VLFPGetServerSettings(const WCHAR* user, ULONG nameType, ULONG count,
                                             VL_SERVER_INFO_EX* items) {
  if (count && !items) return E_INVALIDARG;
  return CallExport("VLFPGetServerSettings", true, [&](handle_t h) -> HRESULT {
    CHeapBlob request;
    EncodeServerItems(count, items, request);
    Reply reply;
    HRESULT hr = rpc::HResultFromWire(rpc::GetServerSettings(h, user ? user : u"", nameType, request.cbData,
                                                             Bytes(request), &reply.size, &reply.bytes));
    if (FAILED(hr)) return hr;
    if (reply.bytes && reply.size) HandReply(reply, count, items);
    return hr;
  });
}

VLCLIENT_EXPORT HRESULT VLFPPokeServer(const WCHAR* user, ULONG nameType) {
  return CallExport("VLFPPokeServer", true, [&](handle_t h) {
    // The manager turns any host answer other than S_OK into ERROR_NO_LOGON_SERVERS, so even
    // S_FALSE arrives here as a failure.
    return rpc::HResultFromWire(rpc::PokeServer(h, user ? user : u"", nameType));
  });
}

VLCLIENT_EXPORT HRESULT VLFPAppPolicyChanged(ULONG value, const WCHAR* name) {
  return CallExport("VLFPAppPolicyChanged", true, [&](handle_t h) {
    return rpc::HResultFromWire(rpc::AppPolicyChanged(h, value, name ? name : u""));
  });
}

VLCLIENT_EXPORT HRESULT VLFPSubscribeAppDataChanged(const WCHAR* path, int event, ULONG* cookie) {
  if (!cookie) return E_INVALIDARG;
  return CallExport("VLFPSubscribeAppDataChanged", true, [&](handle_t h) {
    // The event itself goes with the request; a value that is no open descriptor sends
    // none, which the host refuses as an invalid handle.
    const bool isOpen = event >= 0 && fcntl(event, F_GETFD) >= 0;
    // The scope attaches zero or one descriptor to the call. The manager takes it from the
    // transport, ignores the number sent beside it, and refuses the call unless the pid sent here
    // is the RPC caller's own.
    vl::rpc::CallDescriptorsScope fds(&event, isOpen ? 1 : 0);
    return rpc::HResultFromWire(rpc::SubscribeAppDataChanged(h, path ? path : u"", static_cast<ULONG>(getpid()),
                                                             static_cast<ULONG>(event), cookie));
  });
}

VLCLIENT_EXPORT HRESULT VLFPUnsubscribeAppDataChanged(ULONG cookie) {
  // The cookie Subscribe returned is the only thing that names the subscription.
  return CallExport("VLFPUnsubscribeAppDataChanged", true,
                    [&](handle_t h) { return rpc::HResultFromWire(rpc::UnsubscribeAppDataChanged(h, cookie)); });
}
