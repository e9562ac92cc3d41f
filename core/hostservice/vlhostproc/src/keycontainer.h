// Machine key containers: one RSA key pair per PEM file under <state>/keys, named by the
// container name (the host key: the HostId in braced upper-case form; the certificate
// authority's root and loopback keys). The folder (0755) and the files belong to the
// system account; each file has the mode its creator asks for (0600 unless a key must be
// readable by others). A container is written once (temporary file, fsync, link into
// place) and never overwritten. Links and files of another owner are refused.
#pragma once
#include <openssl/evp.h>

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "vlcommon/openssl_ptr.h"
#include "vlplatform/types.h"

namespace vlhost {

using EvpPkeyPtr = vl::ossl::PkeyPtr;

inline constexpr int kHostKeyBits = 2048;

struct KeyAccess {
  mode_t mode = 0600;
  gid_t group = static_cast<gid_t>(-1);  // -1: the system account's group
};

std::string KeyContainerDir();
std::string KeyContainerPath(std::u16string_view name);

// Whether the container file exists: S_OK, NTE_BAD_KEYSET when it does not, or the
// error that kept it from being checked (a link, a file of another owner).
HRESULT OpenKeyContainer(std::u16string_view name);
// Creates the container with a new RSA key of `bits`; NTE_EXISTS when it exists,
// E_ACCESSDENIED for any account but the system account. *key (optional) gets the key.
// Tests on a private root may name a folder of kept keys (VL_TEST_KEY_POOL): the key kept
// there for this name and size is taken instead of a new one, and a new one is kept.
HRESULT CreateKeyContainer(std::u16string_view name, int bits = kHostKeyBits, const KeyAccess& access = {},
                           EvpPkeyPtr* key = nullptr);
// NTE_BAD_KEYSET when there is no such container.
HRESULT DeleteKeyContainer(std::u16string_view name);
// Loads the key: NTE_BAD_KEYSET without the container, NTE_NO_KEY when the file holds
// no readable key.
HRESULT LoadKeyContainer(std::u16string_view name, EvpPkeyPtr& key);

}  // namespace vlhost
