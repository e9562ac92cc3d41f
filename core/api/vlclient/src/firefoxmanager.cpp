// The manager of the Firefox certificate: the host's local certificate authority added
// to the NSS database of a profile folder the caller names.
//
// The host never loads NSS itself and never opens the profile as the system account: the
// helper vlnsscert (beside the modules, in libexec/) runs with the caller's uid, gid and
// groups (for the system account: those of the profile folder's owner), gets the authority's DER on stdin and answers with its exit status. The
// registered Firefox folder only tells whether Firefox is installed. Installations into
// one profile (its canonical path) are serialised; different profiles run side by side.
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "managerframe.h"
#include "vlclient/nsscert/nssexit.h"
#include "rpchost.h"
#include "vlcommon/certstore.h"
#include "vlcommon/sysutil.h"
#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlplatform/process.h"

namespace vlclient {

namespace {

constexpr char kAuthoritySubject[] = "Veltrane Local client Certificate Authority";
constexpr DWORD kHelperTimeoutMs = 60000;

// The profiles being installed into, by canonical path.
class ProfileLocks {
 public:
  class Scope {
   public:
    Scope(ProfileLocks& locks, std::string key) : m_locks(locks), m_key(std::move(key)) {
      std::unique_lock g(m_locks.m_lock);
      m_locks.m_free.wait(g, [&] { return !m_locks.m_busy.count(m_key); });
      m_locks.m_busy.insert(m_key);
    }
    ~Scope() {
      std::lock_guard g(m_locks.m_lock);
      m_locks.m_busy.erase(m_key);
      m_locks.m_free.notify_all();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ProfileLocks& m_locks;
    std::string m_key;
  };

 private:
  std::mutex m_lock;
  std::condition_variable m_free;
  std::set<std::string> m_busy;
};

ProfileLocks& Locks() {
  static ProfileLocks* locks = new ProfileLocks;
  return *locks;
}

// The identity the helper runs with: the caller's; for the system account, the owner of
// the profile folder, so that the files NSS writes keep their owner.
void ChooseIdentity(const vl::sec::Token& caller, const char* profile, vl::process::RunRequest& run) {
  run.uid = caller.uid;
  run.gid = caller.gid;
  run.groups.clear();
  for (const vl::sec::Sid& g : caller.groups)
    if (auto gid = vl::sec::GidFromSid(g)) run.groups.push_back(*gid);
  if (run.groups.empty()) run.groups.push_back(caller.gid);
  struct stat st{};
  if (!caller.IsSystem() || stat(profile, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == caller.uid) return;
  run.uid = st.st_uid;
  run.gid = st.st_gid;
  run.groups = {st.st_gid};
  if (auto owner = vl::sec::PasswdByUid(st.st_uid)) {
    run.gid = owner->gid;
    run.groups = vl::sec::UserGroups(owner->name, owner->gid);
    if (run.groups.empty()) run.groups = {owner->gid};
  }
}

std::string CanonicalPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

HRESULT InstallFirefoxCertificate1(const char* profile) {
  VL_TRACE_SCOPE("::InstallFirefoxCertificate1");
  HRESULT hr = vl::Guard<vl::BadAlloc::Unexpected>([&]() -> HRESULT {
    if (!profile || profile[0] != '/') return E_INVALIDARG;
    vl::sec::TokenPtr caller = vl::sec::CurrentCaller();
    if (!caller || caller->uid == static_cast<uid_t>(-1) || caller->gid == static_cast<gid_t>(-1))
      return E_ACCESSDENIED;

    vl::certstore::Certificate authority;
    HRESULT found = vl::certstore::FindBySubject("Root", kAuthoritySubject, authority);
    if (FAILED(found)) return found;
    _vlScope.Trace(0, "Get Veltrane CA Certificate...");

    std::u16string firefox;
    if (FAILED(CVLMozillaFirefox::GetInstallationPath(firefox)) || firefox.empty())
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);

    vl::process::RunRequest run;
    run.program = vl::paths::ModuleDir() + "/libexec/vlnsscert";
    run.args = {profile};
    ChooseIdentity(*caller, profile, run);
    run.input.assign(authority.der.begin(), authority.der.end());
    run.timeoutMs = kHelperTimeoutMs;

    ProfileLocks::Scope serialised(Locks(), CanonicalPath(profile));
    vl::process::RunResult r = vl::process::Run(run);
    if (r.error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r.error);
    _vlScope.Trace(0, "Helper exit status %d", r.exitCode);
    return vlnsscert::HResultOfExit(r.exitCode);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

error_status_t InstallFirefoxCert(handle_t, const char* profile) {
  return ManagerFrame("Rpc::InstallFirefoxCert", [&] { return InstallFirefoxCertificate1(profile); });
}

}  // namespace

void InstallFirefoxManagers(rpc::Managers& m) { m.InstallFirefoxCert = &InstallFirefoxCert; }

}  // namespace vlclient
