// A V100 reply as a reader sends it. A reply that parses must build again into a packet
// that parses into the same class with the same pieces.
#include <cstdint>
#include <cstdlib>

#include "vlv100/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::v100;
  auto reply = ParseReply(data, size);
  if (!reply) return 0;
  const uint8_t* out;
  uint32_t n;
  if (!reply->BuildResponse(&out, &n)) std::abort();
  auto again = ParseReply(out, n);
  if (!again || &again->row() != &reply->row()) std::abort();
  for (size_t i = 0; i < reply->row().reply.count; ++i)
    if (again->Piece(true, i) != reply->Piece(true, i)) std::abort();
  return 0;
}
