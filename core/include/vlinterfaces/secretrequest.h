// One requested secret, as the client API's VLFPReadSecretContentEx and the user database's
// secret reading take them: the name set by the caller, status and content set by the reply.
#pragma once
#include <cstddef>

#include "vlcommon/cryptblob.h"
#include "vlplatform/types.h"

struct VL_SECRET_REQUEST {
  WCHAR* name;
  HRESULT status;
  CRYPTOAPI_BLOB content;
};
static_assert(sizeof(VL_SECRET_REQUEST) == 32);
static_assert(offsetof(VL_SECRET_REQUEST, status) == 8);
static_assert(offsetof(VL_SECRET_REQUEST, content) == 16);
