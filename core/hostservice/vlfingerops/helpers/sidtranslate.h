// User names to SID strings and back, through the host object's name translator.
#pragma once
#include <string>

#include "vlcommon/nameresult.h"
#include "vlplatform/types.h"

namespace vlfphelpers {

// HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER): the translation gave no SID.
constexpr HRESULT VL_E_NO_SUCH_USER = static_cast<HRESULT>(0x80070525u);

// The SID string of a user name: a name of type 0 or 8 as it is; any other through the
// host's TranslateNames asking for type 8. VL_E_NO_SUCH_USER when no SID comes back; a
// failing translation (or host) is returned.
HRESULT TranslateToSID(const WCHAR* name, DWORD nameType, std::u16string& sid);

// 1 for a local user, 0 for a domain user, whose names of types 2 and 1 (in this order)
// land in names. Local: the policy "NetworkSupport" is 0 or "StandaloneMode" is not 0,
// or the host's translation of the SID does not return S_OK. Raises (vl::com_error) the
// host object's creation error, E_POINTER when the host has no name translator.
int TranslateFromSID(const WCHAR* sid, CVLNameResult& names);

}  // namespace vlfphelpers
