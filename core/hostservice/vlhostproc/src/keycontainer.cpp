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

#include "vlcommon/certstore.h"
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

bool ValidName(std::u16string_view name) { return vl::certstore::ValidContainerName(name); }

}  // namespace

std::string KeyContainerDir() { return vl::certstore::KeyContainerDir(); }

std::string KeyContainerPath(std::u16string_view name) { return vl::certstore::KeyContainerPath(name); }

HRESULT OpenKeyContainer(std::u16string_view name) {
  int fd = -1;
  HRESULT hr = vl::certstore::OpenKeyContainerFile(name, fd, std::numeric_limits<size_t>::max());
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
  return vl::certstore::LoadKeyContainer(name, key);
}

HRESULT DeleteKeyContainer(std::u16string_view name) {
  if (!ValidName(name)) return E_INVALIDARG;
  if (int e = vl::fs::RemoveFile(KeyContainerPath(name))) return e == ENOENT ? NTE_BAD_KEYSET : HrErrno(e);
  return S_OK;
}

}  // namespace vlhost
