#include "certs_store.h"

#include <fcntl.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vlcommon/certstore.h"
#include "vlplatform/error.h"
#include "vlplatform/guid.h"
#include "vlplatform/paths.h"

#include "vlplatform/text.h"

#include "vlplatform/fileio.h"

namespace vlhost::certs {

namespace {


std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

using vl::certstore::ValidId;

// Writes a new file with exactly mode and group (never wider while it is written), then
// renames it over path (replace) or links it into place: EEXIST when path exists.
HRESULT WriteNewFile(const std::string& path, const void* data, size_t n, mode_t mode, gid_t group, bool replace) {
  vl::fs::AtomicWriteOptions opts;
  opts.mode = mode;
  opts.group = group;
  opts.replace = replace;
  int e = vl::fs::WriteFileAtomic(path, data, n, opts);
  return e ? vl::HResultFromErrno(e) : S_OK;
}

}  // namespace

std::string StoreDir(const std::string& store) { return vl::certstore::StoreDir(store); }
std::string KeyContainerPath(const std::string& container) { return vlhost::KeyContainerPath(vl::Utf8ToUtf16(container)); }

HRESULT CCertStore::Open(const std::string& name, CCertStore& out) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return E_INVALIDARG;
  std::string dir = StoreDir(name);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 && !vl::paths::IsSystemAccount()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // Only the system account creates a store; an existing one must be a real folder of it.
  int e = vl::fs::MakePrivateDirs(dir, {.mode = 0755, .alsoOwner = vl::paths::SystemUid()});
  if (e == ENOTDIR) return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
  if (e == ELOOP || e == EPERM) return E_ACCESSDENIED;
  if (e != 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  out.m_name = name;
  out.m_dir = dir;
  return S_OK;
}

HRESULT CCertStore::Enum(std::vector<Entry>& out) const {
  out.clear();
  std::vector<vl::certstore::Certificate> certs;
  HRESULT hr = vl::certstore::ReadStoreDir(m_dir, certs);
  if (FAILED(hr)) return hr;
  for (auto& c : certs) out.push_back({std::move(c.id), std::move(c.der)});
  return S_OK;
}

HRESULT CCertStore::AddNew(const std::vector<uint8_t>& der, std::string* id) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return CRYPT_E_ASN1_BADTAG;
  X509_free(x);
  uint8_t md[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), md);
  std::string thumb = Hex(md, sizeof md);
  HRESULT hr = WriteNewFile(m_dir + "/" + thumb + ".der", der.data(), der.size(), 0644, static_cast<gid_t>(-1), false);
  if (hr == vl::HResultFromErrno(EEXIST)) return CRYPT_E_EXISTS;
  if (SUCCEEDED(hr) && id) *id = thumb;
  return hr;
}

HRESULT CCertStore::Delete(const std::string& id) {
  if (!ValidId(id)) return E_INVALIDARG;
  vl::fs::RemoveFile(m_dir + "/" + id + ".prop");
  if (int e = vl::fs::RemoveFile(m_dir + "/" + id + ".der"))
    return e == ENOENT ? CRYPT_E_NOT_FOUND : vl::HResultFromErrno(e);
  return S_OK;
}

HRESULT CCertStore::GetProperties(const std::string& id, std::map<std::string, std::string>& out) const {
  return vl::certstore::ReadProperties(m_name, id, out);
}

HRESULT CCertStore::SetProperty(const std::string& id, const std::string& name, const std::string& value) {
  if (!ValidId(id) || name.empty() || name.find_first_of("=\n") != std::string::npos ||
      value.find('\n') != std::string::npos)
    return E_INVALIDARG;
  std::map<std::string, std::string> props;
  GetProperties(id, props);
  props[name] = value;
  std::string text;
  for (const auto& [k, v] : props) text += k + "=" + v + "\n";
  return WriteNewFile(m_dir + "/" + id + ".prop", text.data(), text.size(), 0644, static_cast<gid_t>(-1), true);
}

bool KeyContainerExists(const std::string& container) {
  return SUCCEEDED(vlhost::OpenKeyContainer(vl::Utf8ToUtf16(container)));
}

EVP_PKEY* OpenKeyContainer(const std::string& container, HRESULT* hr) {
  EvpPkeyPtr key;
  HRESULT r = LoadKeyContainer(vl::Utf8ToUtf16(container), key);
  if (hr) *hr = SUCCEEDED(r) ? S_OK : NTE_BAD_KEYSET;
  return key.release();
}

HRESULT CreateKeyContainer(const std::string& container, int bits, const KeyAccess& access, EVP_PKEY** out) {
  *out = nullptr;
  EvpPkeyPtr key;
  HRESULT hr = vlhost::CreateKeyContainer(vl::Utf8ToUtf16(container), bits, access, &key);
  if (SUCCEEDED(hr)) *out = key.release();
  return hr;
}

HRESULT DeleteKeyContainer(const std::string& container) {
  return vlhost::DeleteKeyContainer(vl::Utf8ToUtf16(container));
}

}  // namespace vlhost::certs
