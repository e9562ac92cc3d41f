// The outside services' persistent database: local users (keyed by SID, or by the name
// when the name translator knows no SID) with their data items, fingerprint templates,
// payload, template version and public key; and the server's users with the templates,
// payload, public key, data blob, finger mask and may-enrol answer it holds for them.
//
// Each user also carries its attribute values (in the client API's VARIANT transport form),
// its secrets and its one-time-password keys.
//
// One file of the system account (mode 0600) under the state root, rewritten whole with
// WriteFileAtomic after every change: "VLOUTDB3", 32-bit length, 64-bit FNV-1a of the
// body, body. "VLOUTDB2" (users without one-time-password keys) and "VLOUTDB1" files
// (without attributes and secrets either) are read as well and rewritten in the new form
// at the first change. Reading is bounded by the bytes
// present; a file that does not read back whole is reported, kept as it is and never
// overwritten: the store then refuses every change with HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT).
// The folder of the file must be a folder (no link) of this account or of root that no
// one else may write; otherwise nothing is read from it and every change is refused with
// HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vloutside/vloutside.h"
#include "vlplatform/types.h"

namespace vloutside {

using Bytes = std::string;  // binary

struct DataItem {
  ULONG flags = 0;
  Bytes data;
  bool operator==(const DataItem&) const = default;
};

struct UserRecord {
  std::u16string name;  // as last given
  ULONG nameType = 0;
  std::map<std::u16string, DataItem> items;  // by upper-case item name
  std::map<LONG, Bytes> fingers;             // encoded templates by finger 0..9
  Bytes payload;
  uint64_t templateVersion = 0;
  Bytes publicKey;
  std::map<std::string, Bytes> attributes;  // encoded VARIANTs by attribute name (UTF-8)
  std::map<std::string, Bytes> secrets;     // by secret name (UTF-8)
  std::map<std::string, Bytes> otp;         // one-time-password keys by request text (UTF-8)
  bool operator==(const UserRecord&) const = default;
};

struct ServerUser {
  std::u16string name;
  ULONG nameType = 0;
  std::string sidKey;  // the local key of the user when known, else empty
  DWORD userKind = 2;
  uint64_t templateVersion = 1;
  std::map<LONG, Bytes> templates;  // encoded, unprotected templates by finger
  Bytes payload;
  Bytes publicKey;
  Bytes data;
  DWORD fingerMask = 0;
  HRESULT mayEnroll = 0;
  bool operator==(const ServerUser&) const = default;
};

constexpr HRESULT kDamagedStore = VL_OUTSIDE_E_DAMAGED;
constexpr HRESULT kUnsafeFolder = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);

class Store {
 public:
  explicit Store(std::string path) : m_path(std::move(path)) {}
  // Makes the folder when missing and reads the file; an absent file is an empty store.
  // Damage: kDamagedStore; a linked, foreign-owned or widely writable folder:
  // kUnsafeFolder (in both cases the store stays empty and refuses every change).
  HRESULT Load();
  bool Damaged() const;
  // S_OK, or why the store refuses changes.
  HRESULT Refusal() const;
  const std::string& Path() const { return m_path; }

  // Runs fn on a copy of the user's record (a new one when absent); when fn succeeds and
  // the record changed, stores it and rewrites the file (a failed write leaves the store
  // as it was).
  HRESULT Update(const std::string& key, const std::function<HRESULT(UserRecord&)>& fn);
  // The user's record; false when absent.
  bool Get(const std::string& key, UserRecord& out) const;
  std::vector<std::pair<std::string, UserRecord>> Users() const;
  HRESULT RemoveUser(const std::string& key);

  HRESULT SetServerUser(const std::string& key, const ServerUser& user);
  HRESULT RemoveServerUser(const std::string& key);
  bool GetServerUser(const std::string& key, ServerUser& out) const;
  std::vector<std::pair<std::string, ServerUser>> ServerUsers() const;

  // The encoded file contents; Parse for a test of the format.
  static Bytes Serialize(const std::map<std::string, UserRecord>& users,
                         const std::map<std::string, ServerUser>& server);
  static bool Parse(const Bytes& file, std::map<std::string, UserRecord>& users,
                    std::map<std::string, ServerUser>& server);

 private:
  HRESULT SaveLocked(const std::map<std::string, UserRecord>& users, const std::map<std::string, ServerUser>& server);

  std::string m_path;
  mutable std::mutex m_lock;
  std::map<std::string, UserRecord> m_users;
  std::map<std::string, ServerUser> m_server;
  HRESULT m_refusal = S_OK;
};

}  // namespace vloutside
