/*
 * Converts between user names and SID strings with the host's IVLNameTranslator; TranslateFromSID
 * also decides from policy whether to treat the user as local.
 */
#include "sidtranslate.h"

#include "hostobject.h"
#include "vlcommon/nametranslator.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"

namespace vlfphelpers {

HRESULT TranslateToSID(const WCHAR* name, DWORD nameType, std::u16string& sid) {
  VL_TRACE_SCOPE("TranslateToSID");
  sid.clear();
  if (!name) return E_INVALIDARG;
  // Types 0 and 8 are copied through unchanged, with no host object created.
  if (nameType == VL_USER_NAME_UNKNOWN || nameType == VL_USER_NAME_SID) {
    sid = name;
    return S_OK;
  }
  // vl::Guard turns the throws below into the returned HRESULT, so sid stays empty on any failure.
  HRESULT hr = vl::Guard([&] {
    vl::ComPtr<IVLNameTranslator> tr;
    vl::ThrowIfFailed(HostInterface(tr));
    CVLNameResult names;
    const DWORD want = VL_USER_NAME_SID;
    vl::ThrowIfFailed(tr->TranslateNames(name, nameType, 1, &want, names.Receive()));
    const VL_NAME_ENTRY* e = names.GetName(want);
    if (!e) {
      _vlScope.Trace(0, "Cannot get some of users names. Sid = 0x%X", static_cast<unsigned>(VL_E_NO_SUCH_USER));
      throw vl::com_error(VL_E_NO_SUCH_USER);
    }
    sid = e->name;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

int TranslateFromSID(const WCHAR* sid, CVLNameResult& names) {
  VL_TRACE_SCOPE("TranslateFromSID");
  names.Free();
  // These defaults hold when a policy cannot be read, because ReadPolicy leaves the value
  // untouched on failure.
  LONG network = 1, standalone = 0;
  ReadPolicy(u"NetworkSupport", network);
  ReadPolicy(u"StandaloneMode", standalone);
  if (network == 0 || standalone != 0) return 1;
  vl::ComPtr<IVLNameTranslator> tr;
  // This throw is not guarded, so host failures reach the caller as exceptions rather than a
  // return value.
  vl::ThrowIfFailed(HostInterface(tr));
  const DWORD want[2] = {VL_USER_NAME_DNS_DOMAIN, VL_USER_NAME_NETBIOS_DOMAIN};
  HRESULT hr = tr->TranslateNames(sid, VL_USER_NAME_SID, 2, want, names.Receive());
  _vlScope.TraceW(0, "translation of %ls: 0x%X", sid ? sid : u"", static_cast<unsigned>(hr));
  // Only S_OK counts as a domain user; S_FALSE or any failure gives 1.
  return hr == S_OK ? 0 : 1;
}

}  // namespace vlfphelpers
