// The test components of the client API's tests (clientcomps.h).
#include "clientcomps.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vlcommon/commodule.h"
#include "vlcommon/nametranslator.h"
#include "vlcommon/records.h"
#include "vlhostproc/tests/modules/journal.h"
#include "vlinterfaces/authpolicy.h"
#include "vlinterfaces/fpops.h"
#include "vlinterfaces/kiosk.h"
#include "vlinterfaces/storage.h"
#include "vlplatform/alloc.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace {

std::string Hex(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

std::string Text(const WCHAR* s) { return s ? vl::U8(s) : std::string("(null)"); }

WCHAR* CoString(const std::u16string& s) {
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return p;
}

// The account a call acts for: the RPC caller, else this thread or process.
vl::sec::TokenPtr Acting() {
  vl::sec::TokenPtr t = vl::sec::CurrentCaller();
  return t ? t : vl::sec::EffectiveToken();
}

class CTestKiosk : public vl::ComClass<CTestKiosk, IVLKioskAccountControl> {
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_VLTestKiosk, u"VLTestKiosk")

  HRESULT SetKioskAccount(ULONG session, const WCHAR* user, const WCHAR* password) override {
    std::lock_guard g(m_lock);
    m_accounts[session] = {user ? user : u"", password ? password : u""};
    return S_OK;
  }
  HRESULT ClearKioskAccount(ULONG session) override {
    std::lock_guard g(m_lock);
    m_accounts.erase(session);
    return S_OK;
  }
  HRESULT GetKioskAccount(WCHAR** user, WCHAR** password) override {
    if (!user || !password) return E_POINTER;
    uint32_t session = Acting()->sessionId;
    vltest::Journal("Kiosk", "GetKioskAccount session=" + std::to_string(session));
    std::lock_guard g(m_lock);
    auto it = m_accounts.find(session);
    if (it == m_accounts.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    *user = CoString(it->second.first);
    *password = CoString(it->second.second);
    return S_OK;
  }

 private:
  std::mutex m_lock;
  std::map<ULONG, std::pair<std::u16string, std::u16string>> m_accounts;
};

class CTestAuthOp : public vl::ComClass<CTestAuthOp, IVLAuthenticateOp> {
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_VLTestAuthOp, u"VLTestAuthOp")

  HRESULT Authenticate(ULONG, LPCWSTR, ULONG, int*, CRYPTOAPI_BLOB*) override { return E_NOTIMPL; }
  HRESULT IdentifyUser(ULONG credential, LPCWSTR user, ULONG nameType) override {
    CVLCredential c;
    HRESULT hr = Read(credential, c);
    if (SUCCEEDED(hr)) {
      if (c.dwCredentialType == 5)
        hr = user && c.pwszUser && vl::EqualsNoCase(std::u16string_view(user), std::u16string_view(c.pwszUser)) ? S_OK
                                                                                                                 : S_FALSE;
      else
        hr = c.dwCredentialType == 3 ? S_FALSE : E_INVALIDARG;
    }
    vltest::Journal("AuthOp", "IdentifyUser " + std::to_string(credential) + " " + Text(user) + " " +
                                  std::to_string(nameType) + " -> " + Hex(hr));
    return hr;
  }
  HRESULT Identify(ULONG credential, WCHAR** user, int* nameType) override {
    if (!user || !nameType) return E_POINTER;
    *user = nullptr;
    CVLCredential c;
    HRESULT hr = Read(credential, c);
    if (SUCCEEDED(hr)) {
      if (c.dwCredentialType == 5 && c.pwszUser && *c.pwszUser) {
        *user = CoString(c.pwszUser);
        *nameType = static_cast<int>(c.dwValue1);
        hr = *user ? S_OK : E_OUTOFMEMORY;
      } else {
        hr = c.dwCredentialType == 5 || c.dwCredentialType == 3 ? S_FALSE : E_INVALIDARG;
      }
    }
    vltest::Journal("AuthOp", "Identify " + std::to_string(credential) + " -> " + Hex(hr));
    return hr;
  }

 private:
  static HRESULT Read(ULONG handle, CVLCredential& out) {
    vl::ComPtr<IVLCredentialStorage> store;
    HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&store));
    if (FAILED(hr)) return hr;
    CRYPTOAPI_BLOB blob{0, nullptr};
    hr = store->GetCredential(handle, &blob);
    if (FAILED(hr)) return hr;
    hr = out.Decode(&blob);
    _com_allocator::Free(blob.pbData, true);
    return hr;
  }
};

class CTestPolicy : public vl::ComClass<CTestPolicy, IVLAuthenticationPolicyEx, IVLTestPolicyScript> {
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_VLTestPolicy, u"VLTestPolicy")

  HRESULT GetUserLogonPolicyList(const WCHAR* user, DWORD nameType, DWORD* count, uint64_t** rules) override {
    vltest::Journal("Policy", "logon " + Text(user) + " " + std::to_string(nameType));
    return Hand(kLogonList, count, rules);
  }
  HRESULT GetSessionPolicyList(DWORD* count, uint64_t** rules) override {
    vltest::Journal("Policy", "session caller=" + std::to_string(Acting()->uid));
    return Hand(kSessionList, count, rules);
  }
  HRESULT GetUserSessionPolicyList(const WCHAR* user, DWORD nameType, DWORD* count, uint64_t** rules) override {
    vltest::Journal("Policy", "usersession " + Text(user) + " " + std::to_string(nameType));
    return Hand(kUserSessionList, count, rules);
  }
  HRESULT IsAdmin(const WCHAR*, DWORD) override { return E_NOTIMPL; }

  HRESULT SetRules(DWORD list, DWORD count, const uint64_t* rules) override {
    if (list > kUserSessionList || (count && !rules)) return E_INVALIDARG;
    std::lock_guard g(m_lock);
    m_rules[list].assign(rules, rules + count);
    return S_OK;
  }

 private:
  HRESULT Hand(DWORD list, DWORD* count, uint64_t** rules) {
    if (!count || !rules) return E_POINTER;
    std::lock_guard g(m_lock);
    const std::vector<uint64_t>& r = m_rules[list];
    *count = static_cast<DWORD>(r.size());
    *rules = nullptr;
    if (r.empty()) return S_OK;
    *rules = static_cast<uint64_t*>(CoTaskMemAlloc(r.size() * sizeof(uint64_t)));
    if (!*rules) return E_OUTOFMEMORY;
    std::memcpy(*rules, r.data(), r.size() * sizeof(uint64_t));
    return S_OK;
  }

  std::mutex m_lock;
  std::vector<uint64_t> m_rules[3];
};

}  // namespace

CVLComModule _Module(GUID_NULL, u"vlclienttestcomps");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_VLTestKiosk, CTestKiosk)
VL_OBJECT_ENTRY_AUTO(CLSID_VLTestAuthOp, CTestAuthOp)
VL_OBJECT_ENTRY_AUTO(CLSID_VLTestPolicy, CTestPolicy)
