// The read side of the local machine's certificate stores: folders under
// <state>/certs/<store name> holding one certificate per file "<SHA-1 thumbprint in
// hex>.der", written by the system account only (the host's certificate store).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace vl::certstore
