#include "vlcommon/certstore.h"

#include <dirent.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"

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

}  // namespace vl::certstore
