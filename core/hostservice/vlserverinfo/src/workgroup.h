// CExtXMLPolicyReader: reads one workgroup policy document (a file or a text) into a value
// map: settings, authentication-domain switches and authentication policies.
//
// Document places: <install folder>/<PluginData|GpoData|QrixData>/<file>, the install
// folder being VeltranePath of HKLM SOFTWARE\Veltrane; a path of 260 characters or more
// counts as absent.
#pragma once
#include <string>

#include "values.h"
#include "xmldoc.h"

namespace vlsi {

inline constexpr char16_t kSettingsFile[] = u"VL_WgClient_Data.xml";
inline constexpr char16_t kAuthPolicyFile[] = u"{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}.XML";

// The path of a document of kind 1 PluginData, 2 GpoData or 3 QrixData; empty when the
// install folder cannot be read or the path is too long.
std::string WorkgroupFilePath(int kind, const char16_t* file);

class CExtXMLPolicyReader : public CExtXMLPacker {
 public:
  CExtXMLPolicyReader(const WCHAR* text, ValueMap& target) : CExtXMLPacker(text), m_target(target) {}
  CExtXMLPolicyReader(const std::string& path, ValueMap& target) : m_target(target) {
    if (SUCCEEDED(m_hr)) LoadFile(path);
  }

  // Each value read is added to the map unless its name is there already.
  HRESULT SetPolicyValues(DWORD count, const VL_SERVER_INFO_EX* values) override;
  HRESULT ActivateDomains(const DomainList& domains) override;

 private:
  ValueMap& m_target;
};

}  // namespace vlsi
