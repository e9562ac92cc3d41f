// Attribute values (VARIANTs) and secrets of the users of the outside stand-in, kept in
// the users' records of the store (store.h), keyed by the user's key there. Values are
// kept in the client API's VARIANT transport form; object values are refused
// (DISP_E_BADVARTYPE). Secret bytes handed out or replaced are wiped where this code
// holds them.
#pragma once
#include <string>

#include "store.h"
#include "vlcommon/cryptblob.h"
#include "vlplatform/types.h"
#include "vlplatform/variant.h"

namespace vloutside {

class AttributeStore {
 public:
  explicit AttributeStore(Store& store) : m_store(store) {}
  AttributeStore(const AttributeStore&) = delete;
  AttributeStore& operator=(const AttributeStore&) = delete;

  // A copy of the value into out (cleared first); 0x80070002 when there is none.
  HRESULT GetAttribute(const std::string& user, const std::string& name, VARIANT* out);
  HRESULT PutAttribute(const std::string& user, const std::string& name, const VARIANT* value);

  bool HasSecret(const std::string& user, const std::string& name);
  // CoTaskMem bytes; 0x80070002 when there is none.
  HRESULT ReadSecret(const std::string& user, const std::string& name, CRYPTOAPI_BLOB* out);
  HRESULT WriteSecret(const std::string& user, const std::string& name, const CRYPTOAPI_BLOB* content);
  HRESULT DeleteSecret(const std::string& user, const std::string& name);

 private:
  Store& m_store;
};

// The text of a UTF-16 key up to its NUL, "-" for none.
std::string KeyText(const CRYPTOAPI_BLOB* b);

}  // namespace vloutside
