#include "vlcommon/certstore.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <sstream>

#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace vl::certstore {

namespace {

// The subject in the "CN=a, O=b" form of the system's certificate name strings.
std::string SubjectText(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!x) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(x.get()), 0, XN_FLAG_SEP_CPLUS_SPC) < 0) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

vl::ossl::X509Ptr Decode(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return vl::ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

constexpr size_t kMaxKeyFile = 64 * 1024;

// Containers are never enciphered with a password: never prompt for one.
int NoPassword(char*, int, int, void*) { return 0; }

}  // namespace

std::string StoreDir(const std::string& store) { return vl::paths::StateDir() + "/certs/" + store; }

bool ValidId(const std::string& id) {
  if (id.size() != 40) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

HRESULT ReadStoreDir(const std::string& dir, std::vector<Certificate>& out) {
  out.clear();
  DIR* d = opendir(dir.c_str());
  if (!d) return vl::HResultFromErrno(errno);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() != 44 || n.compare(40, 4, ".der") != 0 || !ValidId(n.substr(0, 40))) continue;
    std::string text;
    if (vl::fs::ReadOwnedFile(dir + "/" + n, text, {.owner = vl::paths::SystemUid()}) != 0 || text.empty()) continue;
    out.push_back({n.substr(0, 40), std::vector<uint8_t>(text.begin(), text.end())});
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const Certificate& a, const Certificate& b) { return a.id < b.id; });
  return S_OK;
}

HRESULT FindBySubject(const std::string& store, const std::string& text, Certificate& out) {
  std::vector<Certificate> certs;
  HRESULT hr = ReadStoreDir(StoreDir(store), certs);
  if (FAILED(hr)) return hr;
  for (Certificate& c : certs) {
    if (SubjectText(c.der).find(text) == std::string::npos) continue;
    out = std::move(c);
    return S_OK;
  }
  return CRYPT_E_NOT_FOUND;
}

HRESULT FindIssuedBy(const std::string& store, const std::vector<uint8_t>& authorityDer, Certificate& out) {
  vl::ossl::X509Ptr authority = Decode(authorityDer);
  if (!authority) return CRYPT_E_NOT_FOUND;
  std::vector<Certificate> certs;
  HRESULT hr = ReadStoreDir(StoreDir(store), certs);
  if (FAILED(hr)) return hr;
  for (Certificate& c : certs) {
    vl::ossl::X509Ptr x = Decode(c.der);
    if (!x || X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(authority.get())) != 0) continue;
    out = std::move(c);
    return S_OK;
  }
  return CRYPT_E_NOT_FOUND;
}

HRESULT ReadProperties(const std::string& store, const std::string& id, std::map<std::string, std::string>& out) {
  out.clear();
  if (!ValidId(id)) return E_INVALIDARG;
  std::string text;
  int e = vl::fs::ReadOwnedFile(StoreDir(store) + "/" + id + ".prop", text, {.owner = vl::paths::SystemUid()});
  if (e == ENOENT) return S_OK;
  if (e) return vl::HResultFromErrno(e);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return S_OK;
}

std::string KeyContainerDir() { return vl::paths::StateDir() + "/keys"; }

std::string KeyContainerPath(std::u16string_view name) { return KeyContainerDir() + "/" + vl::U8(name) + ".key"; }

bool ValidContainerName(std::u16string_view name) {
  return !name.empty() && name.find(u'/') == std::u16string_view::npos && name[0] != u'.';
}

HRESULT OpenKeyContainerFile(std::u16string_view name, int& fd, size_t maxSize) {
  fd = -1;
  if (!ValidContainerName(name)) return E_INVALIDARG;
  switch (int e = vl::fs::OpenOwnedFile(KeyContainerPath(name), fd, {.owner = vl::paths::SystemUid(), .maxSize = maxSize})) {
    case 0: return S_OK;
    case ENOENT: return NTE_BAD_KEYSET;
    case ELOOP:
    case EINVAL:
    case EPERM: return E_ACCESSDENIED;
    case EFBIG: return NTE_NO_KEY;
    default: return vl::HResultFromErrno(e);
  }
}

HRESULT LoadKeyContainer(std::u16string_view name, vl::ossl::PkeyPtr& key) {
  key.reset();
  int fd = -1;
  HRESULT hr = OpenKeyContainerFile(name, fd, kMaxKeyFile);
  if (FAILED(hr)) return hr;
  std::vector<uint8_t> data;
  uint8_t buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      hr = vl::HResultFromErrno(errno);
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

}  // namespace vl::certstore
