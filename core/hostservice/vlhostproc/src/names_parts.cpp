#include "names_parts.h"

#include <cstring>

#include "vlplatform/alloc.h"

namespace vlhost::names {

std::u16string DomainPart(std::u16string_view name) {
  if (name.find(u'@') != std::u16string_view::npos) return {};
  size_t bs = name.find(u'\\');
  if (bs == std::u16string_view::npos) return {};
  return std::u16string(name.substr(0, bs));
}

std::u16string AccountPart(std::u16string_view name) {
  if (name.find(u'@') != std::u16string_view::npos) return std::u16string(name);
  size_t bs = name.find(u'\\');
  if (bs == std::u16string_view::npos) return {};
  return std::u16string(name.substr(bs + 1));
}

std::u16string JoinName(std::u16string_view domain, std::u16string_view account) {
  if (account.find(u'@') != std::u16string_view::npos) return std::u16string(account);
  if (account.empty()) return std::u16string(domain);
  std::u16string r(domain);
  r += u'\\';
  r += account;
  return r;
}

bool UserOfSam(std::u16string_view name, std::u16string& user) {
  size_t bs = name.find(u'\\');
  if (bs == std::u16string_view::npos) return false;
  user.assign(name.substr(bs + 1));
  return true;
}

bool TextBefore(std::u16string_view s, char16_t c, std::u16string& out) {
  size_t p = s.find(c);
  if (p == std::u16string_view::npos) return false;
  out.assign(s.substr(0, p));
  return true;
}

HRESULT CopyOut(std::u16string_view s, WCHAR** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (s.empty()) return S_FALSE;
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
  p[s.size()] = 0;
  *out = p;
  return S_OK;
}

CoStr::~CoStr() { CoTaskMemFree(p_); }
WCHAR** CoStr::operator&() {
  CoTaskMemFree(p_);
  p_ = nullptr;
  return &p_;
}

}  // namespace vlhost::names
