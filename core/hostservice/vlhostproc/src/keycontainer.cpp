#include "keycontainer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <limits>
#include <vector>

#include "vlcommon/trace.h"
#include "vlplatform/fileio.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/guid.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace vlhost {

namespace {

constexpr size_t kMaxKeyFile = 64 * 1024;


HRESULT HrErrno(int err) { return vl::HResultFromErrno(err); }

// Containers are never enciphered with a password: never prompt for one.
int NoPassword(char*, int, int, void*) { return 0; }

// The folder exists, is a real folder of ours, and nobody else may write to it.
HRESULT PrepareDir(const std::string& dir) {
  int e = vl::fs::MakePrivateDirs(dir, {.mode = 0755, .narrow = true});
  if (e == ELOOP || e == ENOTDIR || e == EPERM) return E_ACCESSDENIED;
  return e ? HrErrno(e) : S_OK;
}

// Tests on private roots may keep the keys their hosts make (VL_TEST_KEY_POOL: a folder
// outside the root that only the root's owner may write): a container then takes the key
// kept there under its name and size (host keys, named by each root's HostId, share one),
// and a key made anew is kept for the next root. On a system root, or with an unsafe
// folder, every key is made anew.
std::string KeyPoolFile(std::u16string_view name, int bits) {
  const char* pool = std::getenv("VL_TEST_KEY_POOL");
  if (!pool || !*pool || !vl::paths::IsPrivateRoot()) return {};
  if (vl::fs::MakePrivateDirs(pool, {.mode = 0700}) != 0 || !vl::fs::IsSafeFolder(pool)) return {};
  const std::string kept = vl::GuidFromWString(name) ? std::string("host") : vl::U8(name);
  return std::string(pool) + "/" + kept + "-" + std::to_string(bits) + ".pem";
}

EVP_PKEY* ReadPooledKey(const std::string& file, int bits) {
  std::string pem;
  if (file.empty() || vl::fs::ReadOwnedFile(file, pem, {.forbiddenMode = 077, .maxSize = kMaxKeyFile}) != 0) return nullptr;
  vl::ossl::BioPtr mem(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = mem ? PEM_read_bio_PrivateKey(mem.get(), nullptr, NoPassword, nullptr) : nullptr;
  vl::SecureWipe(pem.data(), pem.size());
  if (k && EVP_PKEY_is_a(k, "RSA") && EVP_PKEY_get_bits(k) == bits) return k;
  EVP_PKEY_free(k);
  ERR_clear_error();
  return nullptr;
}

bool ValidName(std::u16string_view name) {
  return !name.empty() && name.find(u'/') == std::u16string_view::npos && name[0] != u'.';
}

// Opens the container file for reading: NTE_BAD_KEYSET when absent, NTE_NO_KEY above
// maxSize; links, other file types and files of another owner are refused.
HRESULT OpenFile(const std::string& path, int& fd, size_t maxSize) {
  switch (int e = vl::fs::OpenOwnedFile(path, fd, {.maxSize = maxSize})) {
    case 0: return S_OK;
    case ENOENT: return NTE_BAD_KEYSET;
    case ELOOP:
    case EINVAL:
    case EPERM: return E_ACCESSDENIED;
    case EFBIG: return NTE_NO_KEY;
    default: return HrErrno(e);
  }
}

}  // namespace

std::string KeyContainerDir() { return vl::paths::StateDir() + "/keys"; }

std::string KeyContainerPath(std::u16string_view name) { return KeyContainerDir() + "/" + vl::U8(name) + ".key"; }

HRESULT OpenKeyContainer(std::u16string_view name) {
  if (!ValidName(name)) return E_INVALIDARG;
  int fd = -1;
  HRESULT hr = OpenFile(KeyContainerPath(name), fd, std::numeric_limits<size_t>::max());
  if (fd >= 0) close(fd);
  return hr;
}

HRESULT CreateKeyContainer(std::u16string_view name, int bits, const KeyAccess& access, EvpPkeyPtr* out) {
  VL_TRACE_SCOPE("CreateKeyContainer");
  if (out) out->reset();
  if (!ValidName(name)) return E_INVALIDARG;
  if (!vl::paths::IsSystemAccount()) return E_ACCESSDENIED;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::string dir = KeyContainerDir();
    VLCHECK(PrepareDir(dir));
    const std::string pooled = KeyPoolFile(name, bits);
    EvpPkeyPtr key(ReadPooledKey(pooled, bits));
    const bool fromPool = key != nullptr;
    if (!key) key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!key) return NTE_FAIL;
    vl::ossl::BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      return NTE_FAIL;
    char* pem = nullptr;
    long n = BIO_get_mem_data(mem.get(), &pem);
    if (!pooled.empty() && !fromPool)
      vl::fs::WriteFileAtomic(pooled, pem, static_cast<size_t>(n), {.mode = 0600, .replace = false, .sync = false});

    // Linked into place, never replacing: a container that appeared meanwhile stays.
    vl::fs::AtomicWriteOptions opts;
    opts.mode = access.mode;
    opts.group = access.group;
    opts.replace = false;
    int e = vl::fs::WriteFileAtomic(KeyContainerPath(name), pem, static_cast<size_t>(n), opts);
    vl::SecureWipe(pem, static_cast<size_t>(n));
    HRESULT r = e == 0 ? S_OK : e == EEXIST ? NTE_EXISTS : HrErrno(e);
    if (SUCCEEDED(r) && out) *out = std::move(key);
    return r;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT LoadKeyContainer(std::u16string_view name, EvpPkeyPtr& key) {
  key.reset();
  if (!ValidName(name)) return E_INVALIDARG;
  int fd = -1;
  HRESULT hr = OpenFile(KeyContainerPath(name), fd, kMaxKeyFile);
  if (FAILED(hr)) return hr;
  std::vector<uint8_t> data;
  uint8_t buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      hr = HrErrno(errno);
      break;
    }
    if (r == 0) break;
    if (data.size() + static_cast<size_t>(r) > kMaxKeyFile) {
      hr = NTE_NO_KEY;
      break;
    }
    data.insert(data.end(), buf, buf + r);
  }
  close(fd);
  vl::SecureWipe(buf, sizeof buf);
  if (SUCCEEDED(hr)) {
    vl::ossl::BioPtr mem(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    EVP_PKEY* k = mem ? PEM_read_bio_PrivateKey(mem.get(), nullptr, NoPassword, nullptr) : nullptr;
    if (k && EVP_PKEY_is_a(k, "RSA"))
      key.reset(k);
    else {
      EVP_PKEY_free(k);
      ERR_clear_error();
      hr = NTE_NO_KEY;
    }
  }
  if (!data.empty()) vl::SecureWipe(data.data(), data.size());
  return hr;
}

HRESULT DeleteKeyContainer(std::u16string_view name) {
  if (!ValidName(name)) return E_INVALIDARG;
  if (int e = vl::fs::RemoveFile(KeyContainerPath(name))) return e == ENOENT ? NTE_BAD_KEYSET : HrErrno(e);
  return S_OK;
}

}  // namespace vlhost
