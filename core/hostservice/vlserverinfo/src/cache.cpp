// The policy cache file: the value map kept across runs of the host, its encoding and
// its writing.
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cache.h"
#include "vlcommon/asn.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"

namespace vlsi {

namespace {

constexpr size_t kDigestSize = 16;
// Bad files must not exhaust the stack or memory: array nesting and elements that the
// file does not hold (filled in as empty values) are bounded.
constexpr int kMaxDepth = 32;
constexpr uint32_t kMaxMissingElements = 4096;

bool Md5(const uint8_t* p, size_t n, uint8_t out[kDigestSize]) {
  unsigned int len = 0;
  return EVP_Digest(p, n, out, &len, EVP_md5(), nullptr) == 1 && len == kDigestSize;
}

CHeapBlob EncodeQword(uint64_t v) {
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
  CVLAnyBlob native(8, le, X509_MULTI_BYTE_UINT);
  CHeapBlob der;
  if (!native.Encode(der)) vl::ThrowHr(vl::kCryptBadEncode);
  return der;
}

void EncodeValue(const StoredValue& v, CVLAsnSequence& seq) {
  seq.AddULong(v.type);
  switch (v.type) {
    case VL_VALUE_STRING:
      seq.AddString(std::u16string_view(v.str));
      break;
    case VL_VALUE_DWORD:
      seq.AddULong(static_cast<uint32_t>(v.num));
      break;
    case VL_VALUE_BLOB:
      seq.AddBlob(static_cast<DWORD>(v.blob.size()), v.blob.data());
      break;
    case VL_VALUE_QWORD: {
      CHeapBlob der = EncodeQword(v.num);
      seq.AddEncoded(der);
      break;
    }
    case VL_VALUE_ARRAY:
      seq.AddULong(static_cast<uint32_t>(v.arr.size()));
      for (const StoredValue& e : v.arr) {
        CVLAsnSequence inner;
        EncodeValue(e, inner);
        seq.AddSequence(inner);
      }
      break;
    default:
      break;
  }
}

// False when the value does not decode (too deep, too many missing elements).
bool DecodeValue(CVLAsnSequence& seq, StoredValue& v, int depth) {
  v = StoredValue{};
  if (depth > kMaxDepth) return false;
  uint32_t type = 0;
  seq.ReadULong(type);
  v.type = type;
  switch (type) {
    case VL_VALUE_STRING:
      seq.ReadString(v.str);
      break;
    case VL_VALUE_DWORD: {
      uint32_t n = 0;
      seq.ReadULong(n);
      v.num = n;
      break;
    }
    case VL_VALUE_BLOB: {
      CHeapBlob b;
      seq.ReadBlob(b);
      if (b.cbData) v.blob.assign(b.pbData, b.pbData + b.cbData);
      break;
    }
    case VL_VALUE_QWORD: {
      CHeapBlob der;
      seq.ReadEncoded(der);
      CVLAnyBlob native(X509_MULTI_BYTE_UINT);
      if (der.cbData && native.DecodeFrom(&der, X509_MULTI_BYTE_UINT) && native.cbData <= 8)
        for (DWORD k = native.cbData; k > 0; --k) v.num = (v.num << 8) | native.pbData[k - 1];
      break;
    }
    case VL_VALUE_ARRAY: {
      uint32_t count = 0;
      seq.ReadULong(count);
      uint32_t present = seq.Count() - seq.Cursor();
      if (count > present && count - present > kMaxMissingElements) return false;
      v.arr.resize(count);
      for (StoredValue& e : v.arr) {
        CVLAsnSequence inner;
        if (seq.ReadSequence(inner) && !DecodeValue(inner, e, depth + 1)) return false;
      }
      break;
    }
    default:
      break;
  }
  return true;
}

// One entry of the list: its name and value; an item that does not decode gives an empty
// name and an empty value.
void DecodeEntry(const CRYPTOAPI_BLOB& item, std::u16string& name, StoredValue& value) {
  name.clear();
  value = StoredValue{};
  vl::der::Tlv tlv;
  if (!vl::der::ParseSingle(item.pbData, item.cbData, tlv) || tlv.ident != vl::der::kOctetString) return;
  CVLAsnSequence entry;
  if (!entry.Decode(tlv.content, static_cast<DWORD>(tlv.length))) return;
  std::u16string n;
  entry.ReadString(n);
  CVLAsnSequence enc;
  StoredValue v;
  if (!entry.ReadSequence(enc) || !DecodeValue(enc, v, 0)) return;
  name = std::move(n);
  value = std::move(v);
}

// The trace text of an entry, secrets masked.
void TraceEntry(::VLTraceNS::CTraceScope& scope, const std::u16string& name, const StoredValue& v) {
  switch (v.type) {
    case VL_VALUE_STRING:
      scope.TraceW(0, "%ls = '%ls'", name.c_str(), ShownString(name, v.str).c_str());
      break;
    case VL_VALUE_DWORD:
      scope.TraceW(0, "%ls = '%ls'", name.c_str(),
                   ShownString(name, vl::FormatW(u"%ld", static_cast<long>(static_cast<int32_t>(v.num)))).c_str());
      break;
    case VL_VALUE_QWORD:
      scope.TraceW(0, "%ls = '%ls'", name.c_str(),
                   ShownString(name, vl::FormatW(u"0x%016llX", static_cast<unsigned long long>(v.num))).c_str());
      break;
    case VL_VALUE_ARRAY:
      scope.TraceW(0, "%ls (array)", name.c_str());
      break;
    default:
      scope.TraceW(0, "Wrong Type for %ls", name.c_str());
      break;
  }
}

bool Written(DWORD type) {
  return type == VL_VALUE_STRING || type == VL_VALUE_DWORD || type == VL_VALUE_QWORD || type == VL_VALUE_ARRAY;
}

}  // namespace

std::string CacheFilePath() { return vl::paths::StateDir() + "/" + vl::U8(kCacheFileName); }

std::vector<uint8_t> EncodeCacheFile(const ValueMap& map) {
  VL_TRACE_SCOPE("CServerInfo::EncodeCacheFile");
  CVLAsnSequence list;
  for (const auto& [name, value] : map) {
    TraceEntry(_vlScope, name, value);
    if (!Written(value.type)) continue;
    CVLAsnSequence entry;
    entry.AddString(std::u16string_view(name));
    CVLAsnSequence enc;
    EncodeValue(value, enc);
    entry.AddSequence(enc);
    CHeapBlob der;
    if (!entry.Encode(der)) vl::ThrowHr(vl::kCryptBadEncode);
    list.AddBlob(der);
  }
  _vlScope.Trace(0, "Count is %d", static_cast<int>(list.Count()));
  CHeapBlob der;
  if (!list.Encode(der) || der.cbData == 0) return {};
  std::vector<uint8_t> file(der.pbData, der.pbData + der.cbData);
  file.resize(der.cbData + kDigestSize);
  if (!Md5(der.pbData, der.cbData, file.data() + der.cbData)) vl::ThrowHr(NTE_BAD_ALGID);
  _vlScope.Trace(0, "Blob size is %d", static_cast<int>(der.cbData));
  return file;
}

HRESULT DecodeCacheFile(const std::vector<uint8_t>& file, ValueMap& map) {
  VL_TRACE_SCOPE("CServerInfo::DecodeCacheFile");
  if (file.size() <= kDigestSize) {
    _vlScope.Trace(0, "File size is invalid.");
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  _vlScope.Trace(0, "File size is %d", static_cast<int>(file.size()));
  const size_t n = file.size() - kDigestSize;
  uint8_t digest[kDigestSize];
  if (!Md5(file.data(), n, digest)) return NTE_BAD_ALGID;
  if (std::memcmp(digest, file.data() + n, kDigestSize) != 0) return NTE_BAD_SIGNATURE;

  CVLAsnSequence list;
  if (!list.Decode(file.data(), static_cast<DWORD>(n))) list.Clear();
  _vlScope.Trace(0, "Count is %d", static_cast<int>(list.Count()));
  map.clear();
  for (DWORD i = 0; i < list.Count(); ++i) {
    std::u16string name;
    StoredValue value;
    DecodeEntry(*list.Item(i), name, value);
    TraceEntry(_vlScope, name, value);
    if (Written(value.type)) map.emplace(std::move(name), std::move(value));
  }
  return S_OK;
}

HRESULT SaveCacheFile(const ValueMap& map, const std::string& path) {
  if (map.empty()) {
    if (int e = vl::fs::RemoveFile(path); e != 0 && e != ENOENT) return vl::HResultFromErrno(e);
    return S_FALSE;
  }
  std::vector<uint8_t> file = EncodeCacheFile(map);
  if (file.empty()) return S_OK;  // nothing that can be written: the previous file stays
  vl::fs::AtomicWriteOptions opts;
  opts.mode = 0600;
  if (geteuid() != vl::paths::SystemUid()) opts.owner = vl::paths::SystemUid();
  int err = vl::fs::WriteFileAtomic(path, file.data(), file.size(), opts);
  return err ? vl::HResultFromErrno(err) : S_OK;
}

}  // namespace vlsi
