// Spy of the identification library. Handles are numbers; a call's scalar arguments are
// recorded with handles as integers, its buffers as blobs (records as their 24 bytes, then
// the data; identities as their 32 bytes).
#include <atomic>

#include "spy.h"

#define SPY_EXPORT extern "C" __attribute__((visibility("default")))

using vlspy::Bytes;
using vlspy::Call;

namespace {
vlspy::IdentSpy g_spy;
std::atomic<uintptr_t> g_nextHandle{0x5000};

int64_t H(const void* p) { return int64_t(reinterpret_cast<uintptr_t>(p)); }
Bytes Of(const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  return p ? Bytes(b, b + n) : Bytes();
}
void AddRecord(Call& c, const VLID_DATA* r) {
  c.blobs.push_back(Of(r, sizeof *r));
  c.blobs.push_back(r ? Of(r->data, size_t(r->size)) : Bytes());
}
}  // namespace

SPY_EXPORT vlspy::IdentSpy* vlspy_identx() { return &g_spy; }

SPY_EXPORT VLID_RESULT VLIDCreateIdentificationSet(int32_t version, int32_t type, uint32_t capacity, VLID_SET* set) {
  *set = g_spy.createSetRc >= 0 ? reinterpret_cast<VLID_SET>(g_nextHandle += 0x10) : nullptr;
  g_spy.record.Add(Call{"VLIDCreateIdentificationSet", {version, type, capacity, H(*set)}});
  return g_spy.createSetRc;
}

SPY_EXPORT VLID_RESULT VLIDDestroyIdentificationSet(VLID_SET set) {
  g_spy.record.Add(Call{"VLIDDestroyIdentificationSet", {H(set)}});
  return 0;
}

SPY_EXPORT VLID_RESULT VLIDAddTemplate(VLID_SET set, const VLID_DATA* record, const VLID_IDENTITY* identity,
                                      int32_t sampleId, int32_t r1, int32_t r2) {
  Call c{"VLIDAddTemplate", {H(set), sampleId, r1, r2}};
  AddRecord(c, record);
  c.blobs.push_back(Of(identity, sizeof *identity));
  g_spy.record.Add(std::move(c));
  return g_spy.addRc;
}

SPY_EXPORT VLID_RESULT VLIDIsFingerInIdentificationSet(VLID_SET set, const VLID_IDENTITY* identity, int32_t sampleId) {
  Call c{"VLIDIsFingerInIdentificationSet", {H(set), sampleId}};
  c.blobs.push_back(Of(identity, sizeof *identity));
  g_spy.record.Add(std::move(c));
  return g_spy.isFingerRc;
}

SPY_EXPORT VLID_RESULT VLIDRemoveTemplate(VLID_SET set, const VLID_IDENTITY* identity, int32_t sampleId) {
  Call c{"VLIDRemoveTemplate", {H(set), sampleId}};
  c.blobs.push_back(Of(identity, sizeof *identity));
  g_spy.record.Add(std::move(c));
  return g_spy.removeRc;
}

SPY_EXPORT VLID_RESULT VLIDClearIdentificationSet(VLID_SET set) {
  g_spy.record.Add(Call{"VLIDClearIdentificationSet", {H(set)}});
  return g_spy.clearRc;
}

SPY_EXPORT VLID_RESULT VLIDGetIdentificationSetSize(VLID_SET set, uint32_t* size) {
  g_spy.record.Add(Call{"VLIDGetIdentificationSetSize", {H(set), *size}});
  if (g_spy.sizeRc >= 0) *size = g_spy.size;
  return g_spy.sizeRc;
}

SPY_EXPORT VLID_RESULT VLIDCreateContext(VLID_CONTEXT* context) {
  *context = g_spy.createContextRc >= 0 ? reinterpret_cast<VLID_CONTEXT>(g_nextHandle += 0x10) : nullptr;
  g_spy.record.Add(Call{"VLIDCreateContext", {H(*context)}});
  return g_spy.createContextRc;
}

SPY_EXPORT VLID_RESULT VLIDDestroyContext(VLID_CONTEXT context) {
  g_spy.record.Add(Call{"VLIDDestroyContext", {H(context)}});
  return 0;
}

SPY_EXPORT VLID_RESULT VLIDSetParameter(VLID_CONTEXT context, int32_t parameter, int32_t value) {
  g_spy.record.Add(Call{"VLIDSetParameter", {H(context), parameter, value}});
  return g_spy.setParameterRc;
}

SPY_EXPORT VLID_RESULT VLIDBeginIdentification(VLID_CONTEXT context, uint32_t count, const VLID_DATA* records,
                                              VLID_SET set) {
  Call c{"VLIDBeginIdentification", {H(context), count, H(set)}};
  for (uint32_t i = 0; i < count; ++i) AddRecord(c, &records[i]);
  g_spy.record.Add(std::move(c));
  g_spy.beginGate.Pass();
  g_spy.nextCandidate = 0;
  return g_spy.beginRc;
}

SPY_EXPORT VLID_RESULT VLIDGetNextCandidate(VLID_CONTEXT context, int32_t wait, int32_t* status,
                                           VLID_CANDIDATE* answer) {
  Call c{"VLIDGetNextCandidate", {H(context), wait, *status}};
  c.blobs.push_back(Of(answer, sizeof *answer));  // as the engine passed it
  g_spy.record.Add(std::move(c));
  if (g_spy.nextCandidate >= g_spy.candidates.size()) return 1;
  *answer = g_spy.candidates[g_spy.nextCandidate++];
  return 0;
}

SPY_EXPORT VLID_RESULT VLIDBeginFindingDuplicates(VLID_CONTEXT context, VLID_SET first, VLID_SET second, int32_t mode) {
  g_spy.record.Add(Call{"VLIDBeginFindingDuplicates", {H(context), H(first), H(second), mode}});
  g_spy.nextDuplicate = 0;
  return g_spy.beginDuplicatesRc;
}

SPY_EXPORT VLID_RESULT VLIDGetNextDuplicate(VLID_CONTEXT context, int32_t wait, int32_t* status,
                                           VLID_DUPLICATE* answer) {
  Call c{"VLIDGetNextDuplicate", {H(context), wait, *status}};
  c.blobs.push_back(Of(answer, sizeof *answer));
  g_spy.record.Add(std::move(c));
  if (g_spy.nextDuplicate >= g_spy.duplicates.size()) return 1;
  *answer = g_spy.duplicates[g_spy.nextDuplicate++];
  return 0;
}

SPY_EXPORT VLID_RESULT VLIDEndIdentificationOrFindingDuplicates(VLID_CONTEXT context) {
  g_spy.record.Add(Call{"VLIDEndIdentificationOrFindingDuplicates", {H(context)}});
  return 0;
}
