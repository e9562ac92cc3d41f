// Server half of RpcvlclientImpl: the dispatch table over the manager routines.
#include "vlclient/rpcvlclient.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace vlclient::rpc {

Managers& ServerManagers() {
  static Managers managers;
  return managers;
}

namespace {

// A host of the system account makes the hive folder of each calling account at its
// first call, so that the account's own HKCU writes work before any session of it was
// seen. Only a made folder is remembered (by state folder and account): a failure is
// tried again at the next call.
void PrepareCallerHive() noexcept {
  try {
    if (!vl::paths::IsSystemAccount()) return;
    const vl::sec::TokenPtr caller = vl::sec::CurrentCaller();
    if (!caller || caller->uid == static_cast<uid_t>(-1) || vl::paths::IsSystemAccount(caller->uid)) return;
    static std::mutex lock;
    static std::set<std::pair<std::string, uid_t>> prepared;
    auto key = std::make_pair(vl::paths::StateDir(), caller->uid);
    std::lock_guard g(lock);
    if (prepared.count(key)) return;
    vl::RegKey hive;
    if (vl::RegKey::Create(vl::HKEY_USERS, vl::W(vl::UserSidString(caller->uid)), vl::KEY_READ, hive) ==
        ERROR_SUCCESS)
      prepared.insert(std::move(key));
  } catch (...) {
    // The call goes on; the next one tries again.
  }
}

template <uint32_t Flags>
constexpr bool kAsync = (Flags & kProcAsync) != 0;

// Asynchronous procedures are answered E_NOTIMPL until asynchronous calls exist.
#define VLCLIENT_INVOKER(op, name, flags, types, sizes)                                  \
  error_status_t Invoke##name(handle_t h, void** slots) {                                \
    PrepareCallerHive();                                                                 \
    if constexpr (kAsync<flags>) {                                                       \
      return WireFromHResult(E_NOTIMPL);                                                 \
    } else {                                                                             \
      return VLCLIENT_PROTO(types)::Invoke(ServerManagers().name, h, slots);             \
    }                                                                                    \
  }
VLCLIENT_RPC_PROCEDURES(VLCLIENT_INVOKER)
#undef VLCLIENT_INVOKER

constexpr vl::rpc::Invoker kInvokers[] = {
#define VLCLIENT_INVOKER_ENTRY(op, name, flags, types, sizes) &Invoke##name,
    VLCLIENT_RPC_PROCEDURES(VLCLIENT_INVOKER_ENTRY)
#undef VLCLIENT_INVOKER_ENTRY
};
static_assert(std::size(kInvokers) == kProcedureCount);

}  // namespace

const vl::rpc::DispatchTable& Dispatch() {
  static const vl::rpc::DispatchTable table{&Interface(), kInvokers};
  return table;
}

}  // namespace vlclient::rpc
