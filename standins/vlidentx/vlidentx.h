// Identification library: sets of enrolled templates, each tagged with an identity and a
// sample identifier, searched one-to-many for the templates that match given feature sets,
// and searched set against set for duplicates.
//
// Calls, all C linkage, each returning an HRESULT-style VLID_RESULT: negative is a failure
// (VLID_E_*, or E_INVALIDARG 0x80070057, E_OUTOFMEMORY 0x8007000E, E_HANDLE 0x80070006),
// 0 success, 1 (VLID_S_FALSE) a success with nothing to report.
//
//   VLIDCreateIdentificationSet(version 1, biometric type 2 (fingerprint), capacity, out set)
//   VLIDDestroyIdentificationSet   the set's handle becomes unknown at once; a search
//                                  already running on it finishes on what it holds
//   VLIDAddTemplate(set, record of kind 1, identity, sample identifier, 0, 0)
//                                  the set prepares the template once and keeps it; an
//                                  identity with the same sample identifier is replaced;
//                                  a full set answers VLID_E_SET_FULL
//   VLIDIsFingerInIdentificationSet  0 when (identity, sample) is in the set, else 1
//   VLIDRemoveTemplate             0 removed, 1 not in the set
//   VLIDClearIdentificationSet / VLIDGetIdentificationSetSize
//   VLIDCreateContext / VLIDDestroyContext   one search at a time per context
//   VLIDSetParameter(context, id, value)
//       VLID_PARAM_THRESHOLD (1): the largest false-accept probability accepted, scaled by
//           0x7FFFFFFF (0x7FFFFFFF / N accepts "1 in N"); 0 to 0x7FFFFFFF, default 21474
//           (1 in 100,000)
//       VLID_PARAM_BEST_PER_SAMPLE (1100): 1 gives one answer per (identity, sample
//           identifier), its best; 0 (default) one per matching (feature set, template)
//   VLIDBeginIdentification(context, count, records of kind 2, set): compares every
//       feature set with every template of the set, spread over one worker per CPU of the
//       process's affinity; the answers are ready when it returns, best (lowest FAR)
//       first, ties in set order
//   VLIDBeginFindingDuplicates(context, first set, second set, mode 1): every pair of a
//       template of the first set and one of the second that match, in the first set's
//       order, best first within one template of the first set
//   VLIDGetNextCandidate / VLIDGetNextDuplicate(context, wait, out status, out answer):
//       0 and the next answer, 1 when there are no more; wait (milliseconds, -1 without
//       limit) is accepted and not needed, as the answers are complete when the Begin call
//       returns; status is 0 (the search ran over the whole set)
//   VLIDEndIdentificationOrFindingDuplicates  drops the answers; 1 when none were held
//
// Figures in the answers: FAR is the false-accept probability of the comparison (the
// share of comparisons of different fingers that score at least as much) scaled by
// 0x7FFFFFFF; FRR is the library's similarity score of the comparison in hundredths (the
// library has no false-reject model; a higher value is a closer match); positive is the
// number of minutia pairs of the best comparison and negative the minutiae of both sides
// that found no partner.
//
// A search compares a probe with a template's consolidated set first and with its views
// only when that comparison comes near a match (false-accept probability 0.05 or less);
// the answer is the best comparison made. Records are compared as the matching library does: the bytes of a record of either kind
// are a feature set or an enrolment template of that library, checked against its size; a
// malformed record is VLID_E_BAD_DATA. Every call is safe on several threads; a set has its own lock, so
// adds, removals and searches may run at the same time.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t VLID_RESULT;
typedef struct VLID_SetData* VLID_SET;
typedef struct VLID_ContextData* VLID_CONTEXT;

#define VLID_S_OK 0
#define VLID_S_FALSE 1
#define VLID_E_INVALIDARG ((VLID_RESULT)0x80070057)
#define VLID_E_OUTOFMEMORY ((VLID_RESULT)0x8007000E)
#define VLID_E_HANDLE ((VLID_RESULT)0x80070006)       // unknown set or context
#define VLID_E_BAD_DATA ((VLID_RESULT)0x80040201)     // a record that does not decode
#define VLID_E_WRONG_KIND ((VLID_RESULT)0x80040202)   // a record's kind other than the call's
#define VLID_E_SET_FULL ((VLID_RESULT)0x80040203)     // the set holds its capacity
#define VLID_E_BUSY ((VLID_RESULT)0x80040204)         // Begin on a context that holds answers

#define VLID_SET_VERSION 1
#define VLID_BIOTYPE_FINGERPRINT 2

#define VLID_KIND_TEMPLATE 1
#define VLID_KIND_FEATURES 2

#define VLID_PARAM_THRESHOLD 1
#define VLID_PARAM_BEST_PER_SAMPLE 1100
#define VLID_DEFAULT_THRESHOLD 21474
#define VLID_DUPLICATES_ALL_PAIRS 1

// A template or feature set.
typedef struct VLID_DATA {
  uint64_t size;
  uint32_t kind;  // VLID_KIND_*
  uint32_t reserved;
  const uint8_t* data;
} VLID_DATA;

// A user: the GUID in its 16 bytes of memory form, then 16 zero bytes.
typedef struct VLID_IDENTITY {
  uint8_t user[16];
  uint8_t reserved[16];
} VLID_IDENTITY;

typedef struct VLID_CANDIDATE {
  VLID_IDENTITY identity;
  int32_t far_;  // see the figures above
  int32_t frr;
  int32_t featureSet;  // index of the feature set that matched
  int32_t reserved1;
  int32_t sampleId;
  uint8_t reserved2[36];
} VLID_CANDIDATE;

typedef struct VLID_DUPLICATE {
  VLID_IDENTITY first;
  int32_t firstSampleId;
  VLID_IDENTITY second;
  int32_t secondSampleId;
  int32_t positive;
  int32_t negative;
} VLID_DUPLICATE;

#ifdef __cplusplus
static_assert(sizeof(VLID_DATA) == 24 && offsetof(VLID_DATA, kind) == 8 && offsetof(VLID_DATA, data) == 16);
static_assert(sizeof(VLID_IDENTITY) == 32);
static_assert(sizeof(VLID_CANDIDATE) == 88 && offsetof(VLID_CANDIDATE, far_) == 32 &&
              offsetof(VLID_CANDIDATE, frr) == 36 && offsetof(VLID_CANDIDATE, sampleId) == 48);
static_assert(sizeof(VLID_DUPLICATE) == 80 && offsetof(VLID_DUPLICATE, firstSampleId) == 32 &&
              offsetof(VLID_DUPLICATE, second) == 36 && offsetof(VLID_DUPLICATE, secondSampleId) == 68 &&
              offsetof(VLID_DUPLICATE, positive) == 72 && offsetof(VLID_DUPLICATE, negative) == 76);
#endif

VLID_RESULT VLIDCreateIdentificationSet(int32_t version, int32_t biometricType, uint32_t capacity, VLID_SET* set);
VLID_RESULT VLIDDestroyIdentificationSet(VLID_SET set);
VLID_RESULT VLIDAddTemplate(VLID_SET set, const VLID_DATA* record, const VLID_IDENTITY* identity, int32_t sampleId,
                            int32_t reserved1, int32_t reserved2);
VLID_RESULT VLIDIsFingerInIdentificationSet(VLID_SET set, const VLID_IDENTITY* identity, int32_t sampleId);
VLID_RESULT VLIDRemoveTemplate(VLID_SET set, const VLID_IDENTITY* identity, int32_t sampleId);
VLID_RESULT VLIDClearIdentificationSet(VLID_SET set);
VLID_RESULT VLIDGetIdentificationSetSize(VLID_SET set, uint32_t* size);
VLID_RESULT VLIDCreateContext(VLID_CONTEXT* context);
VLID_RESULT VLIDDestroyContext(VLID_CONTEXT context);
VLID_RESULT VLIDSetParameter(VLID_CONTEXT context, int32_t parameter, int32_t value);
VLID_RESULT VLIDBeginIdentification(VLID_CONTEXT context, uint32_t count, const VLID_DATA* records, VLID_SET set);
VLID_RESULT VLIDGetNextCandidate(VLID_CONTEXT context, int32_t wait, int32_t* status, VLID_CANDIDATE* answer);
VLID_RESULT VLIDBeginFindingDuplicates(VLID_CONTEXT context, VLID_SET first, VLID_SET second, int32_t mode);
VLID_RESULT VLIDGetNextDuplicate(VLID_CONTEXT context, int32_t wait, int32_t* status, VLID_DUPLICATE* answer);
VLID_RESULT VLIDEndIdentificationOrFindingDuplicates(VLID_CONTEXT context);

#ifdef __cplusplus
}
#endif
