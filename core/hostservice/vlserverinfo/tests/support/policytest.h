// Fixture of the policy tests: a fresh VL_ROOT, the host in this process with the real
// policy provider module from SysComponents and the recording event-log module, writers
// for each source's registry form, and caller scopes as the RPC server sets them.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "vlhostproc/tests/hosttest.h"
#include "vlserverinfo/src/serverinfo.h"
#include "vlinterfaces/policynames.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/token.h"

namespace vltest {

// The provider's keys (below HKLM; kUserPolicyKey below a user's hive).
using vlsi::kCachedInfoKey;
using vlsi::kDefaultKey;
using vlsi::kGpoKey;
using vlsi::kLocalKey;
using vlsi::kUserPolicyKey;

// Where a value is written: the Group Policy key, the local key, the default key, or the
// policy key of a user (by uid).
struct Source {
  enum Kind { Gpo, Local, Default, User } kind;
  uid_t uid = 0;
  static Source Of(Kind k) { return {k, 0}; }
  static Source ForUser(uid_t u) { return {User, u}; }
  vl::RegHive Hive() const { return kind == User ? vl::HKEY_USERS : vl::HKEY_LOCAL_MACHINE; }
  std::u16string Key() const;
};

class PolicyTest : public HostTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Components for the host of SetUp beside the provider; a fixture adds its own here
  // rather than starting the host again.
  virtual void AddComponents() {}

  // Host Term (the provider's release runs) and a new host with a new provider.
  void StopHost();
  void StartHost();

  // Raw and typed writers; name may hold a subkey path ("TOTP\\OTPLength").
  static void SetValue(const Source& s, std::u16string_view name, DWORD type, const std::vector<uint8_t>& data);
  static void SetDword(const Source& s, std::u16string_view name, DWORD v);
  static void SetString(const Source& s, std::u16string_view name, std::u16string_view v, DWORD type = vl::REG_SZ);
  static void SetQword(const Source& s, std::u16string_view name, uint64_t v);
  static void SetBinary(const Source& s, std::u16string_view name, const std::vector<uint8_t>& v);
  static void SetMulti(const Source& s, std::u16string_view name, const std::vector<std::u16string>& v);
  // Authentication-policy forms: the new form (a multi-string of hexadecimal rules in the
  // logon application's subkey) given as raw characters, and the old form (DWORD values
  // below AuthenticationPolicies\<policy>).
  static void AuthNew(const Source& s, std::u16string_view policy, const std::u16string& rawChars);
  static void AuthOld(const Source& s, std::u16string_view policy, const std::vector<DWORD>& values);

  // Caller tokens.
  static vl::sec::TokenPtr SystemCaller();
  static vl::sec::TokenPtr AdminCaller(uid_t uid = 1000);
  static vl::sec::TokenPtr UserCaller(uid_t uid, uint32_t session = 1);
  static std::unique_ptr<vl::sec::CallerTokenScope> As(vl::sec::TokenPtr t) {
    return std::make_unique<vl::sec::CallerTokenScope>(std::move(t), vl::sec::CallKind::Rpc);
  }

  // Audit events written since SetUp: the fields of each "event|..." line.
  std::vector<std::vector<std::string>> Events() const;
  // Inserts of an event line.
  static std::vector<std::string> Inserts(const std::vector<std::string>& ev) {
    return std::vector<std::string>(ev.begin() + 7, ev.end() - 1);
  }
  // Decoded trace records of the policy provider module ("kind:text").
  std::vector<std::string> ProviderTrace() const;
  void TraceOn();

  vl::ComPtr<IUnknown> host_;
  vl::ComPtr<IVLServerInfo2> info_;
  std::string events_;
  std::string traceDir_;
};

// One request answered through GetInfo.
struct Answer {
  HRESULT call = E_FAIL;
  HRESULT hr = E_FAIL;
  DWORD type = 0;
  std::string text;  // "s:<string>", "d:<n>", "q:<hex>", "a:[..]" or ""
};
Answer Ask(IVLServerInfo* info, const std::u16string& name, HRESULT input = S_OK);
std::string ValueString(const VL_SERVER_VALUE& v);

}  // namespace vltest
