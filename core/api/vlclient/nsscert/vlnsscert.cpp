// vlnsscert PROFILE: adds the certificate whose DER encoding comes on stdin to the NSS
// certificate database of the Firefox profile folder PROFILE (an absolute path), with the
// nickname "Veltrane CA Certificate" and the trust "C,," (a certificate authority trusted
// for web sites). It runs with the identity of the user who asked, so it opens only
// profiles that user may write. Its exit status is one of nssexit.h.
//
// A folder holding "cert9.db" is opened in the SQL form ("sql:" and the path), any other
// with the path itself and the module database "secmod.db". NSS is shut down on every
// path after a successful initialisation.
#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "nssexit.h"

namespace {

constexpr size_t kMaxCertificate = 64 * 1024;

bool ReadInput(std::vector<unsigned char>& out) {
  unsigned char buf[4096];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > kMaxCertificate) return false;
  }
}

void Trace(const char* text) { std::fprintf(stderr, "%s\n", text); }

// Whether the database already holds the same DER certificate.
bool IsCertificateInstalled(CERTCertDBHandle* db, std::vector<unsigned char>& der) {
  SECItem item{siBuffer, der.data(), static_cast<unsigned>(der.size())};
  CERTCertificate* found = CERT_FindCertByDERCert(db, &item);
  if (!found) return false;
  CERT_DestroyCertificate(found);
  return true;
}

int Install(std::vector<unsigned char>& der) {
  CERTCertDBHandle* db = CERT_GetDefaultCertDB();
  if (!db) return vlnsscert::kFailed;
  if (IsCertificateInstalled(db, der)) return vlnsscert::kPresent;
  CERTCertificate* cert = CERT_DecodeCertFromPackage(reinterpret_cast<char*>(der.data()), static_cast<int>(der.size()));
  if (!cert) return vlnsscert::kFailed;
  int rc = vlnsscert::kFailed;
  PK11SlotInfo* slot = PK11_GetInternalKeySlot();
  if (slot && PK11_ImportCert(slot, cert, CK_INVALID_HANDLE, "Veltrane CA Certificate", PR_FALSE) == SECSuccess) {
    CERTCertTrust trust{};
    CERT_DecodeTrustString(&trust, "C,,");
    Trace("Veltrane CA Certificate added...");
    CERT_ChangeCertTrust(db, cert, &trust);
    rc = vlnsscert::kInstalled;
  }
  CERT_DestroyCertificate(cert);
  if (slot) PK11_FreeSlot(slot);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') return vlnsscert::kBadInput;
  const std::string profile = argv[1];
  std::vector<unsigned char> der;
  if (!ReadInput(der) || der.empty()) return vlnsscert::kBadInput;

  struct stat st{};
  if (stat(profile.c_str(), &st) != 0)
    return errno == EACCES ? vlnsscert::kAccessDenied : vlnsscert::kNoProfile;
  if (!S_ISDIR(st.st_mode)) return vlnsscert::kNoProfile;
  if (access(profile.c_str(), R_OK | W_OK | X_OK) != 0) return vlnsscert::kAccessDenied;

  struct stat db{};
  const bool sql = stat((profile + "/cert9.db").c_str(), &db) == 0;
  SECStatus s;
  if (sql) {
    Trace("New SQL database deployed...");
    s = NSS_Initialize(("sql:" + profile).c_str(), "", "", "", 0);
  } else {
    Trace("New SQL database was not deployed...");
    s = NSS_Initialize(profile.c_str(), "", "", "secmod.db", 0);
  }
  if (s != SECSuccess) return vlnsscert::kFailed;
  int rc = Install(der);
  SECStatus down = NSS_Shutdown();
  std::fprintf(stderr, "Returned %d\n", static_cast<int>(down));
  return rc;
}
