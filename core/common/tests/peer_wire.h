// The request a peer sends to the test servers. The claimed identity fields are what a
// hostile peer would forge; the servers must never use them.
#pragma once
#include <cstdint>

struct PeerRequest {
  uint32_t desired;
  uint32_t claimedUid;
  char claimedSid[64];
};
struct PeerReply {
  int32_t hr;
};
