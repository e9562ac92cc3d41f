// Plain text operations on user names shared by the steps of the name translator, and
// the hand-out of CoTaskMem strings.
//
// Name parts (comparisons ignore case):
//   domain part   text before the first backslash; empty with an at sign or no backslash
//   account part  text after the first backslash; the whole name with an at sign;
//                 empty with neither
//   joined name   domain '\' account; the account alone when it holds an at sign; the
//                 domain alone when the account is empty
#pragma once
#include <string>
#include <string_view>

#include "vlplatform/types.h"

namespace vlhost::names {

std::u16string DomainPart(std::u16string_view name);
std::u16string AccountPart(std::u16string_view name);
std::u16string JoinName(std::u16string_view domain, std::u16string_view account);
// The text after the first backslash; false without one.
bool UserOfSam(std::u16string_view name, std::u16string& user);
// The text before the first occurrence of c; false when c does not occur.
bool TextBefore(std::u16string_view s, char16_t c, std::u16string& out);

// *out = null first; an empty text hands out nothing and returns S_FALSE, otherwise a
// CoTaskMem copy and S_OK (E_OUTOFMEMORY when it cannot be allocated).
HRESULT CopyOut(std::u16string_view s, WCHAR** out);
// CoTaskMem strings owned for the length of a scope.
class CoStr {
 public:
  CoStr() = default;
  ~CoStr();
  CoStr(const CoStr&) = delete;
  CoStr& operator=(const CoStr&) = delete;
  WCHAR** operator&();
  const WCHAR* get() const { return p_; }
  std::u16string str() const { return p_ ? std::u16string(p_) : std::u16string(); }
  bool empty() const { return !p_ || !*p_; }
  WCHAR* release() {
    WCHAR* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  WCHAR* p_ = nullptr;
};

inline bool IsEmpty(const WCHAR* s) { return !s || !*s; }

}  // namespace vlhost::names
