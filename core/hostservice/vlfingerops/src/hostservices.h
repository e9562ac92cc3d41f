// The host services of the fingerprint operations: every use creates the host object
// (CoCreateInstance of CLSID_FPHost, CLSCTX_ALL; in-process objects run once created),
// asks it for the interface and releases both after the call.
#pragma once
#include "vlfingerops/helpers/hostobject.h"

namespace vlfingerops {

// The host's interface I, as the helpers reach it.
using vlfphelpers::HostInterface;

// A policy value through IVLServerInfo::GetItemLong, starting at 0: a missing host,
// provider or value, or a failed read, all give 0.
LONG ReadPolicyLong(const char16_t* name);

}  // namespace vlfingerops
