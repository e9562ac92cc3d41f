// Branded texts and product information of the agent.
//
// The agent's own string resources are a strings file (vltray.strings, "<id>=<text>"
// lines) in the installation's share/veltrane folder beside the program folder
// (<exe>/../share/veltrane/vltray.strings) unless set with SetAgentStringsFile. Their
// placeholders are filled from the branding strings (CBranding). The edition probes are
// answered once per process (ResetBrandingCaches forgets them).
#pragma once
#include <string>

#include "vlplatform/types.h"

namespace vltray {

// Branding string ids behind the placeholders.
inline constexpr UINT kBrandProductName = 103;
inline constexpr UINT kBrandShortName = 1101;
inline constexpr UINT kBrandProductKey = 1102;
inline constexpr UINT kBrandMaker = 1103;

// The agent's strings file; an empty path restores the default. Loaded again at next use.
void SetAgentStringsFile(std::string path);
std::string AgentStringsFile();
void ResetBrandingCaches();

// Replaces "<<%PN%>>", "<<%SP%>>", "<<%MA%>>" and "<<%CO%>>" in place; a missing branding
// string keeps the value of the placeholder before it (all missing: empty).
void ApplyBranding(std::u16string& text);
// The agent's string with its placeholders filled; empty when there is no such string.
std::u16string LoadBrandedString(UINT id);

// Product information for the About box.
class CProductInfo {
 public:
  CProductInfo();
  bool portable = false;
  std::u16string caption;
  std::u16string caption1;
  std::u16string soloId;
  std::u16string version;
};

bool IsADProductInstalled();
bool IsOstrelProductInstalled();

// The computer name: the short host name (NetBIOS forms) or the full one (DNS forms).
enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
};
class CHostName {
 public:
  // Throws vl::com_error with the failure.
  explicit CHostName(COMPUTER_NAME_FORMAT format = ComputerNameNetBIOS);
  const std::u16string& Name() const { return name_; }
  operator const std::u16string&() const { return name_; }

 private:
  std::u16string name_;
};

}  // namespace vltray
