/*
 * Maps the dialog's numeric string ids to fixed English texts and builds error-box texts from
 * them. LoadString is a plain switch. ErrorBoxText takes one of the templates that carry "%ls" and
 * "0x%X" and fills them with the message for an HRESULT and with the code itself.
 */
#include "diagstrings.h"

#include "vlplatform/errortext.h"
#include "vlplatform/text.h"

namespace vldiag {

std::u16string LoadString(UINT id) {
  switch (id) {
    case 107: return u"&Stop tracing and Gather trace files";
    case 108: return u"&Start tracing";
    case 110: return u"Cannot start tracing. Failed saving Registry settings.\r\nError: %ls (0x%X).";
    case 113: return u"Failed starting to gather trace files.\r\nError: %ls (0x%X).";
    case 114: return u"Failed creating zip file %ls.";
    case 115: return u"Failed adding files to zip archive.\r\nError: %ls (0x%X).";
    case 116: return u"Done.";
    case 117:
      return u"The tracing will continue. Run this utility again to collect trace files.\r\n\r\nNext you you log on, "
             u"this utility will start automatically.\r\n\r\nYou will need to do consent to administrator "
             u"authentication then.";
    case 118: return u"Canceled, The trace will continue running.";
    case 119: return u"More";
    case 120: return u"Less";
    case 121: return u"Cannot initialize VlDiagnostic tool. Error: ";
    case 122: return u"Trace files will be deleted after the next reboot.";
    case 123:
      return u"Failed to create trace files cleanup task. Remove the files manually after computer reboot.\r\n\r\n"
             u"Trace files are located in:\r\n";
    case 124:
      return u"Trace files have been collected.\r\n\r\nThe tracing has been started manually. It will continue "
             u"running. Stop it manually and manually delete the trace files.";
    // An id without a case gives an empty text rather than a failure, so a caller shows an empty
    // box or label.
    default: return {};
  }
}

std::u16string ErrorBoxText(UINT id, HRESULT code) {
  std::string message = vl::ErrorMessage(code);
  // When the system has no message for the code, the code's generic text fills the %ls slot
  // instead.
  if (message.empty()) message = vl::ErrorText(code);
  // The code is cast to unsigned to match 0x%X. For example, an HRESULT of -2147024891 prints as
  // 0x80070005.
  return vl::FormatW(LoadString(id).c_str(), vl::W(message).c_str(), static_cast<unsigned>(code));
}

}  // namespace vldiag
