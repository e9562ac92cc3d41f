// CVLLocalNameTr: the host's name translator (IVLNameTranslator, IVLNameTranslator2).
// An inner object aggregated by the host object, usable stand-alone too. Each wanted
// type goes through the chain: local facts, the name cache, the directory, an expired
// cache entry while the directory cannot be reached, and finally the authentication
// server through the host's server-connection component.
//
// Cache entries are keyed by source type and name. An expired entry served while the
// directory cannot be reached is handed out but not rewritten, so it does not become
// current again.
#pragma once
#include <memory>

#include "names_cache.h"
#include "names_directory.h"
#include "names_local.h"
#include "vlcommon/nametranslator.h"
#include "vlplatform/comobj.h"

namespace vlhost::names {

class CVLLocalNameTr : public vl::ComClass<CVLLocalNameTr, IVLNameTranslator2> {
 public:
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT TranslateNames(const WCHAR* name, DWORD nameType, DWORD count, const DWORD* desiredTypes,
                         VL_NAME_RESULT** result) override;
  HRESULT IsLocal(const WCHAR* name, DWORD nameType) override;
  HRESULT Cleanup() override;

 private:
  void AddReverse(const WCHAR* name, DWORD nameType, DWORD desired, const WCHAR* translated);
  HRESULT TranslateOnServer(const WCHAR* name, DWORD nameType, DWORD count, const DWORD* desiredTypes,
                            VL_NAME_RESULT** result);
  std::unique_ptr<CVLNameTranslator> m_directory;
  std::unique_ptr<CVLCacheNameTranslator> m_cache;
  std::unique_ptr<CVLLocalNames> m_local;
};

}  // namespace vlhost::names
