// The kiosk shared-account test and the caller-is-user test.
#include "callerchecks.h"

#include <cstring>
#include <string>

#include "managerframe.h"
#include "rpchost.h"
#include "vlcommon/nametranslator.h"
#include "vlinterfaces/kiosk.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/alloc.h"
#include "vlplatform/token.h"

namespace vlclient {

namespace {

// The SID string of a user through the host's name translator; the translator's result,
// or a failure when no SID comes back.
HRESULT SidOf(IVLNameTranslator* translator, const WCHAR* name, ULONG nameType, std::u16string& sid) {
  // sid is cleared first, so on any failure the caller sees an empty string.
  sid.clear();
  if (!name || !*name) return E_INVALIDARG;
  const DWORD wanted = VL_USER_NAME_SID;
  CVLNameResult result;
  HRESULT hr = translator->TranslateNames(name, nameType, 1, &wanted, result.Receive());
  if (FAILED(hr)) return hr;
  const VL_NAME_ENTRY* entry = result.GetName(VL_USER_NAME_SID);
  // A successful translation that yields no SID entry still counts as a failure, with
  // ERROR_NONE_MAPPED.
  if (!entry) return HRESULT_FROM_WIN32(ERROR_NONE_MAPPED);
  sid = entry->name;
  return hr;
}

// The kiosk account's SID string: name type 6 for a name with an at sign, 3 otherwise.
HRESULT SharedAccountSid(IVLNameTranslator* translator, const WCHAR* sharedUser, std::u16string& sid) {
  // For example, "kiosk@corp" is translated as a UPN and "kiosk" as a SAM name.
  const bool upn = sharedUser && std::u16string_view(sharedUser).find(u'@') != std::u16string_view::npos;
  return SidOf(translator, sharedUser, upn ? VL_USER_NAME_UPN : VL_USER_NAME_SAM, sid);
}

}  // namespace

HRESULT IsKioskSharedAccount(const WCHAR* user, ULONG nameType) {
  VL_TRACE_SCOPE("IsKioskSharedAccount");
  // Outside kiosk logon mode the answer is S_FALSE, and no host interface is touched.
  if (GetKioskLogonMode() != KioskLogonMode::On) return S_FALSE;
  HRESULT hr = S_FALSE;
  try {
    hr = [&]() -> HRESULT {
      LONG allow = 0;
      // The result of GetItemLong is ignored. If the read fails, allow stays 0 and the test goes
      // on.
      HostInterface<IVLServerInfo>()->GetItemLong(u"AllowGenAcctCredents", &allow);
      if (allow == 1) return S_FALSE;

      ComString sharedUser;
      ComSecret sharedPassword;
      HRESULT h = HostInterface<IVLKioskAccountControl>()->GetKioskAccount(&sharedUser.p, &sharedPassword.p);
      // Having no kiosk account, or failing to read one, means the user cannot be that account.
      if (FAILED(h) || !sharedUser.p) return S_FALSE;

      auto translator = HostInterface<IVLNameTranslator>();
      std::u16string userSid, sharedSid;
      // A user whose SID cannot be found is not refused here; failures mean "not the shared
      // account".
      if (FAILED(SidOf(translator.Get(), user, nameType, userSid))) return S_FALSE;
      h = SharedAccountSid(translator.Get(), sharedUser.p, sharedSid);
      if (FAILED(h)) return S_FALSE;
      _vlScope.TraceW(0, "User Sid %ls", userSid.c_str());
      _vlScope.TraceW(0, "Shared Sid %ls", sharedSid.c_str());
      // When the SIDs differ, the shared-account translation's own success code is returned.
      return userSid == sharedSid ? kKioskSharedAccount : h;
    }();
  } catch (...) {
    hr = S_FALSE;
  }
  _vlScope.TraceResult("", hr);
  return hr;
}

bool IsKioskAccountCaller(const WCHAR* sharedUser) {
  vl::sec::TokenPtr caller = vl::sec::CurrentCaller();
  // A caller without a token, a valid user SID, or a non-empty name is never the kiosk account.
  if (!caller || !sharedUser || !*sharedUser || !caller->user.IsValid()) return false;
  std::u16string sid;
  if (FAILED(SharedAccountSid(HostInterface<IVLNameTranslator>().Get(), sharedUser, sid))) return false;
  return sid == caller->user.ToWString();
}

bool IsSelf(handle_t binding, const WCHAR* user, ULONG nameType) {
  VL_TRACE_SCOPE_L("IsSelf", 10);
  HRESULT hr = S_OK;
  bool self = false;
  hr = vl::Guard<vl::BadAlloc::Unexpected>([&] {
    std::u16string userSid;
    hr = SidOf(HostInterface<IVLNameTranslator>().Get(), user, nameType, userSid);
    if (SUCCEEDED(hr)) {
      _vlScope.TraceW(0, "User is %ls", userSid.c_str());
      // The caller is impersonated only long enough to capture the thread token, and is reverted
      // right after.
      if (RpcImpersonateClient(binding) != RPC_S_OK) {
        hr = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
      } else {
        vl::sec::TokenPtr token = vl::sec::ThreadToken();
        RpcRevertToSelf();
        if (!token) {
          hr = HRESULT_FROM_WIN32(ERROR_NO_TOKEN);
        } else {
          std::u16string callerSid = token->user.IsValid() ? token->user.ToWString() : std::u16string();
          _vlScope.TraceW(0, "Caller is %ls", callerSid.c_str());
          // An empty caller SID never matches, even when the user's SID is empty too.
          self = !callerSid.empty() && callerSid == userSid;
        }
      }
    }
    return hr;
  });
  // Failures are traced but not returned, so the result is false.
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return self;
}

}  // namespace vlclient
