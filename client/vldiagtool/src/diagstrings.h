// The support tool's string table and the texts of its dialog.
#pragma once
#include <string>

#include "vlplatform/types.h"

namespace vldiag {

inline constexpr char16_t kToolCaption[] = u"vldiagtool";
inline constexpr char16_t kDialogCaption[] = u"Veltrane Trace Tool";
inline constexpr char16_t kText1003[] =
    u"The Veltrane Diagnostic Tool collects information while Veltrane software is running and saves it in a zip file.";
inline constexpr char16_t kText1004[] =
    u"This information is used for diagnostic purposes only. It does not contain passwords or information in fields "
    u"detected as protected.";
inline constexpr char16_t kText1011[] =
    u"Start tracing, reproduce the problem, gather trace files and send the resulting archive to technical support.";
inline constexpr char16_t kText1018[] = u"Collecting files...";
inline constexpr char16_t kText1020[] = u"&Folder where collected trace files are placed:";
inline constexpr char16_t kText1005[] = u"&Accumulate traces between multiple runs of applications";
inline constexpr char16_t kText1001[] = u"Include &Keyfold traces";
inline constexpr char16_t kText1021[] = u"Verbosity:";

inline constexpr UINT kStrStop = 107;
inline constexpr UINT kStrStart = 108;
inline constexpr UINT kStrSaveFailed = 110;
inline constexpr UINT kStrGatherStartFailed = 113;
inline constexpr UINT kStrDone = 116;
inline constexpr UINT kStrTracingContinues = 117;
inline constexpr UINT kStrCanceled = 118;
inline constexpr UINT kStrMore = 119;
inline constexpr UINT kStrLess = 120;
inline constexpr UINT kStrInitFailed = 121;
inline constexpr UINT kStrCleanupRegistered = 122;
inline constexpr UINT kStrCleanupFailed = 123;
inline constexpr UINT kStrManualTracing = 124;

// The text of a string id; empty for an unknown id.
std::u16string LoadString(UINT id);

// An error box text: the string (with "%ls" and "0x%X") filled with the system's message
// for the code (or the code's generic text when it has none) and the code.
std::u16string ErrorBoxText(UINT id, HRESULT code);

}  // namespace vldiag
