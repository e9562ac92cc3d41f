// Attribute values (VARIANTs) and secrets of the users of the outside stand-in, in
// memory, keyed by the user's key in the store. Secret bytes are wiped when they go.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vlcommon/cryptblob.h"
#include "vlplatform/types.h"
#include "vlplatform/variant.h"

namespace vloutside {

class AttributeStore {
 public:
  AttributeStore() = default;
  AttributeStore(const AttributeStore&) = delete;
  AttributeStore& operator=(const AttributeStore&) = delete;
  ~AttributeStore() { Clear(); }

  // A copy of the value into out (cleared first); 0x80070002 when there is none.
  HRESULT GetAttribute(const std::string& user, const std::string& name, VARIANT* out);
  HRESULT PutAttribute(const std::string& user, const std::string& name, const VARIANT* value);

  bool HasSecret(const std::string& user, const std::string& name);
  // CoTaskMem bytes; 0x80070002 when there is none.
  HRESULT ReadSecret(const std::string& user, const std::string& name, CRYPTOAPI_BLOB* out);
  void WriteSecret(const std::string& user, const std::string& name, const CRYPTOAPI_BLOB* content);
  HRESULT DeleteSecret(const std::string& user, const std::string& name);


  void Clear();

 private:
  using Key = std::pair<std::string, std::string>;
  struct Value {
    VARIANT v;
    Value() { VariantInit(&v); }
    ~Value() { VariantClear(&v); }
  };
  static HRESULT Hand(const std::vector<BYTE>& bytes, CRYPTOAPI_BLOB* out);
  static void Wipe(std::vector<BYTE>& bytes);

  std::mutex m_lock;
  std::map<Key, std::shared_ptr<Value>> m_attributes;
  std::map<Key, std::vector<BYTE>> m_secrets;
};

// The text of a UTF-16 key up to its NUL, "-" for none.
std::string KeyText(const CRYPTOAPI_BLOB* b);

}  // namespace vloutside
