// Machine key containers: one RSA key pair per file under <state>/keys, named by the
// container name (the host key: the HostId in braced upper-case form). The folder is
// 0700 and each file 0600, both owned by the system account; a container is written
// once (temporary file, fsync, link into place) and never overwritten. The private key
// stays in the file and in this process: nothing here exports it.
#pragma once
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "vlplatform/types.h"

namespace vlhost {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

inline constexpr int kHostKeyBits = 2048;

std::string KeyContainerDir();
std::string KeyContainerPath(std::u16string_view name);

// Whether the container file exists: S_OK, NTE_BAD_KEYSET when it does not, or the
// error that kept it from being checked (a link, a file of another owner).
HRESULT OpenKeyContainer(std::u16string_view name);
// Creates the container with a new RSA key of `bits`; NTE_EXISTS when it exists.
HRESULT CreateKeyContainer(std::u16string_view name, int bits = kHostKeyBits);
// Loads the key: NTE_BAD_KEYSET without the container, NTE_NO_KEY when the file holds
// no readable key.
HRESULT LoadKeyContainer(std::u16string_view name, EvpPkeyPtr& key);

}  // namespace vlhost
