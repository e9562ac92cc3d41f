// CVLRegisterOp: the enrolment of one user's fingers on an ordinary reader, whose
// templates the engine makes in the host. Over the capture base it asks for enrolment
// feature sets (sample type 3; a multi-finger capture gives type 12), feeds each to the
// enroller of the current finger, sends the client the progress (a group-3 result with
// PRMID_TEMPLATE, VarType 1: 0 the finger needs more, 1 the finger is enrolled and
// pending) and keeps every finished template and every deletion in a pending list.
// Nothing reaches a store before Save; a release without Save discards the list.
//
// CreateOperation takes the user's payload: from the authentication operation named by
// its identifier, else from the local user database, else a new one. When no
// authentication operation gave the payload of the named user, the caller must be that
// user, the system account or an administrator (E_ACCESSDENIED otherwise, nothing
// recorded): the multiplexor forces every registration to priority 4, so the base's
// descriptor admits every user. A second CreateOperation gives S_FALSE and changes
// nothing (the first user and payload stay).
//
// DeleteFinger refuses a finger above 9 (E_INVALIDARG); otherwise it withdraws a pending
// template of that finger (S_FALSE), or records one deletion (S_OK, then S_FALSE).
//
// Save, under the caller's token for the server part: for a user that is not local and a
// storage mode other than 2, the list goes to the user's server (CTemplateObjects, the
// templates scrambled) with a signed user credential; a server failure drops the list.
// Storage mode 1 (or an engine of the server-only format) ends there. Otherwise the local
// database receives the templates unscrambled and the payload, and event-log entries are
// written for what was processed.
//
// Init (IVLComponentInit) in storage mode 1 queues the purge of every local user's
// fingerprints and "UserPayload"; Term waits for it up to 10000 ms, the destructor as
// long as it runs (tracing once 10000 ms have passed), never freeing what it uses.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commongettemplateop.h"
#include "eventlogging.h"
#include "vlcommon/commodule.h"
#include "vlcommon/hostinterfaces.h"
#include "vlcommon/threads.h"

namespace vlfingerops {

class CVLRegistration;

// States of a pending change.
constexpr LONG VL_TEMPLATE_DELETE = 0;
constexpr LONG VL_TEMPLATE_STORE = 1;
constexpr LONG VL_TEMPLATE_STORE2 = 2;  // stored as 1; nothing here writes it

// An engine format whose templates are kept by the server only.
inline constexpr GUID VL_SERVER_ONLY_FORMAT = vl::GuidLiteral("DEF4E9AE-C7E9-4E49-A051-E361A4D11EEC");

struct VL_TEMPLATE_DATA {
  LONG state;
  LONG finger;
  CRYPTOAPI_BLOB data;  // DER of a VL_BIO_SAMPLE
};

// One pending change; owns its data.
class CTemplateObject : public VL_TEMPLATE_DATA {
 public:
  CTemplateObject(LONG s, LONG f, const CRYPTOAPI_BLOB& d);
  CTemplateObject(const CTemplateObject& o) : CTemplateObject(o.state, o.finger, o.data) {}
  CTemplateObject& operator=(const CTemplateObject& o);
  ~CTemplateObject();

  // DER SEQUENCE {UINT state, UINT finger, OCTETS data}.
  void Encode(CHeapBlob& out) const;
};

// The pending list, in the order the changes were made; its own lock.
class CTemplateStorage {
 public:
  void Add(LONG state, LONG finger, const CRYPTOAPI_BLOB& data);
  // Index of the first entry of finger, -1 when none.
  int Find(LONG finger) const;
  LONG StateAt(int index) const;
  void RemoveAt(int index);
  void Clear();
  size_t Count() const;
  std::vector<CTemplateObject> Entries() const;

 private:
  mutable std::mutex m_lock;
  std::vector<CTemplateObject> m_items;
};

// What the server receives: SEQUENCE OF the entries' encodings.
class CTemplateObjects {
 public:
  explicit CTemplateObjects(std::vector<CTemplateObject> entries) : m_entries(std::move(entries)) {}
  void Encode(CHeapBlob& out) const;
  const std::vector<CTemplateObject>& Entries() const { return m_entries; }

 private:
  std::vector<CTemplateObject> m_entries;
};

// The DER of the empty template a deletion entry carries.
void EncodeEmptyTemplate(CHeapBlob& out);

class CVLRegisterOp : public CCommonGetTemplateOp, public IVLRegisterOp, public IVLComponentInit {
 public:
  VL_REGISTER_REGULAR_COMPONENT(VLTYPE_RegisterOp, u"CVLRegisterOp")

  CVLRegisterOp();
  ~CVLRegisterOp() override;

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) override;

  // IVLGetTemplateOp / IVLRegisterOp
  HRESULT CreateOperation(IUnknown* callback, OP_PARAMS_SUBSCRIBE* params, LPCWSTR userName, ULONG nameType,
                          ULONG authOperation, LONG sampleType) override;
  HRESULT SetFinger(LONG finger) override;
  HRESULT DeleteFinger(ULONG finger) override;
  HRESULT Save() override;

  // IVLComponentInit
  HRESULT Init() override;
  HRESULT Term() override;

  // The purge of the local users' fingerprints and payloads (the work item).
  void UserWorkItemCallback();

 protected:
  HRESULT HandleDeviceEvents(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override;

  // The user's payload: of the authentication operation (authenticated true), else of
  // the local database, else a new one.
  HRESULT GetUserPayload(const WCHAR* userName, ULONG nameType, ULONG authOperation, CComBlob& payload,
                         bool& authenticated);
  // Whether the current caller may enrol for the named user without an authentication.
  HRESULT CheckCallerForUser(const WCHAR* userName, ULONG nameType);
  HRESULT SendProgress(const GUID& devUID, LONG value);
  HRESULT AddTemplate(LONG finger, const GUID& devUID, bool& added);
  HRESULT SaveRemotely();
  HRESULT SaveLocally(bool& deletionDone, HRESULT& deletionResult, bool& storeDone, HRESULT& storeResult);

  std::unique_ptr<CVLRegistration> m_registration;
  CTemplateStorage m_templates;
  LONG m_currentFinger = -1;
  std::u16string m_userName;
  ULONG m_nameType = 0;
  CComBlob m_payload;
  CVLFpEventLog m_log;
  CVLUserWorkItemQueue<CVLRegisterOp> m_purge;
};

}  // namespace vlfingerops
