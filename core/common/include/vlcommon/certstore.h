// The read side of the local machine's certificate stores and key containers, written by
// the system account only (the host's certificate store and key containers).
//
// Stores: folders under <state>/certs/<store name> holding one certificate per file
// "<SHA-1 thumbprint in hex>.der" and its properties in "<thumbprint>.prop" (lines
// "Name=value"; the key of a certificate is named by "KeyProvInfo.Container").
// Key containers: one PEM private key per file <state>/keys/<container>.key. Files that
// are links, or not the system account's regular files, are refused.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vlcommon/openssl_ptr.h"
#include "vlplatform/types.h"

namespace vl::certstore {

struct Certificate {
  std::string id;  // the thumbprint
  std::vector<uint8_t> der;
};

std::string StoreDir(const std::string& store);
// Whether id is a thumbprint of 40 upper-case hex digits.
bool ValidId(const std::string& id);
// The certificates of the store folder dir in thumbprint order; files that are not the
// system account's regular files are skipped. The errno of a folder that cannot be read.
HRESULT ReadStoreDir(const std::string& dir, std::vector<Certificate>& out);
// The first certificate of store whose subject, as "CN=..., O=..." text, contains text
// (CRYPT_E_NOT_FOUND when none; the folder's error when the store cannot be read).
HRESULT FindBySubject(const std::string& store, const std::string& text, Certificate& out);
// The first certificate of store whose issuer name equals, as DER, the subject name of
// the authority certificate authorityDer (CRYPT_E_NOT_FOUND when none).
HRESULT FindIssuedBy(const std::string& store, const std::vector<uint8_t>& authorityDer, Certificate& out);
// The properties of certificate id in store: none when it has no property file; the errno
// of a property file that is refused or cannot be read.
HRESULT ReadProperties(const std::string& store, const std::string& id, std::map<std::string, std::string>& out);

// Key containers.
std::string KeyContainerDir();
std::string KeyContainerPath(std::u16string_view name);
// Whether name can name a container (not empty, no '/', not starting with '.').
bool ValidContainerName(std::u16string_view name);
// Opens the container file for reading: S_OK with fd set, NTE_BAD_KEYSET when absent,
// E_ACCESSDENIED for a link, another file type or a file of another owner, NTE_NO_KEY for
// a file over maxSize, else the errno's HRESULT.
HRESULT OpenKeyContainerFile(std::u16string_view name, int& fd, size_t maxSize);
// Loads the RSA key: the errors of OpenKeyContainerFile, NTE_NO_KEY when the file holds no
// readable RSA private key.
HRESULT LoadKeyContainer(std::u16string_view name, vl::ossl::PkeyPtr& key);

}  // namespace vl::certstore
