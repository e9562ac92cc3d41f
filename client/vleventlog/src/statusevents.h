// The status event reporter: CLogStatusEvents (CLSID_LogStatusEvents, aggregatable) writes
// a snapshot of the installation as information events through an internal Cvleventlog:
// the authentication policies, the application-control plug-in states and the installed
// products with their versions.
//
// Linux choices: the application name is always the default application's GUID text (the
// event-log service only has the newer-system path). Column layout measures text with a
// TextMeasurer in place of a screen device context; ColumnMeasurer counts display columns
// (East Asian wide characters 2, combining marks and zero-width characters 0), which lines
// the tables up in the monospace text of a log. A listed product without Version still ends
// its line. A policy array is read only as far as its count and item pointer allow.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gposettings.h"
#include "reportstatus.h"
#include "vlcommon/eventlog.h"
#include "vlplatform/comobj.h"

namespace vleventlog {

inline constexpr char16_t kAppControlKey[] = u"SOFTWARE\\Veltrane\\VLWK\\Plugins\\UIElements\\AppControl";
inline constexpr DWORD kProductsEventId = 0x01101031;
inline constexpr DWORD kAppControlEventId = 0x01101032;
inline constexpr DWORD kStatusCategory = 0x1000;
inline constexpr DWORD kPolicyCategory = 0x1600;

class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  virtual unsigned Width(std::u16string_view text) const = 0;
};

class ColumnMeasurer : public TextMeasurer {
 public:
  unsigned Width(std::u16string_view text) const override;
};

// The readable and raw forms of a list of credential masks.
std::u16string MaskText(uint64_t mask);
void PolicyStrings(const std::vector<uint64_t>& masks, std::u16string& readable, std::u16string& raw);

// A table of "caption:" + padding + the rest of each line ("\t<value>\n"), three spaces
// before the first line and four before the others; no padding without a measurer.
class ColumnTable {
 public:
  explicit ColumnTable(const TextMeasurer* measurer) : m_measurer(measurer) {}
  void Measure(std::u16string_view caption);
  void Append(std::u16string_view caption, std::u16string_view rest);
  const std::u16string& Text() const { return m_text; }

 private:
  const TextMeasurer* m_measurer;
  unsigned m_widest = 0;
  std::u16string m_text;
};

class CLogStatusEvents : public vl::ComClass<CLogStatusEvents, IVLReportStatusEvent> {
 public:
  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT WriteStatusEvents() override;

 private:
  void PolicyEvent(Ivleventlog& log, const std::u16string& app, const char16_t* policy, DWORD eventId);
  ClientApiBinding m_client;
  std::unique_ptr<CGetGpoSettingsController> m_controller;
};

}  // namespace vleventlog
