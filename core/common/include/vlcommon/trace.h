// The module's trace client. Every own function opens a scope at entry:
//
//   HRESULT CFoo::Bar() {
//     VL_TRACE_SCOPE("CFoo::Bar");
//     ...
//     _vlScope.TraceResult("", hr);
//     return hr;
//   }
//
// When tracing is switched on under HKLM SOFTWARE\Veltrane\Tracing the records go to the
// module's .trc3 file; log lines go to the process's log file. All state is per module.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vlplatform/error.h"
#include "vlplatform/types.h"

namespace VLTraceNS {

#pragma pack(push, 1)
struct TraceRecord {
  uint32_t threadId;
  char kind;
  uint16_t length;
  // followed by length text bytes
};
#pragma pack(pop)
static_assert(sizeof(TraceRecord) == 7);

// Where records go.
class COutput {
 public:
  virtual void Write(const void* record, size_t size) = 0;
  virtual ~COutput() = default;
};

class CTraceScope {
 public:
  explicit CTraceScope(const char* name, int level = 0);
  ~CTraceScope();
  CTraceScope(const CTraceScope&) = delete;
  CTraceScope& operator=(const CTraceScope&) = delete;

  void Trace(int reserved, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // Like Trace, for formats whose wide arguments (%ls with char16_t) printf checking rejects.
  void TraceW(int reserved, const char* fmt, ...);
  void TraceResult(const char* text, HRESULT hr);
  void TraceRaw(const char* text);
  void Log(int reserved, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  char m_name[100];
  int32_t m_level;
};

// Records the module whose name, folder and version the trace reports.
void SetModuleHandle(const void* moduleAddress);
// Suffix appended to the trace file name (".Sys", ".Usr").
void SetFileSuffix(const char16_t* suffix);
// Deletes both sinks; the next record creates them anew.
void ReleaseOutputs();

}  // namespace VLTraceNS

// Traces a failed checked call: "%s, result: 0x%08X" and "( file %s, line %d )".
void TraceComTestFailure(const char16_t* file, unsigned line, const char16_t* expr, HRESULT hr);

#define VL_TRACE_CAT2(a, b) a##b
#define VL_TRACE_CAT(a, b) VL_TRACE_CAT2(a, b)
#define VL_WIDEN2(x) u##x
#define VL_WIDEN(x) VL_WIDEN2(x)

#define VL_TRACE_SCOPE(name) ::VLTraceNS::CTraceScope _vlScope((name), 0)
#define VL_TRACE_SCOPE_L(name, level) ::VLTraceNS::CTraceScope _vlScope((name), (level))

// Evaluates an HRESULT expression; on failure traces it and throws vl::com_error.
#define VLCHECK(expr)                                                                  \
  do {                                                                                 \
    HRESULT vl_hr_ = (expr);                                                           \
    if (FAILED(vl_hr_)) {                                                              \
      ::TraceComTestFailure(VL_WIDEN(__FILE__), __LINE__, VL_WIDEN(#expr), vl_hr_);     \
      ::vl::ThrowHr(vl_hr_);                                                           \
    }                                                                                  \
  } while (0)

// Same, but returns the failed HRESULT from the enclosing function instead of throwing.
#define VLCHECK_RET(expr)                                                              \
  do {                                                                                 \
    HRESULT vl_hr_ = (expr);                                                           \
    if (FAILED(vl_hr_)) {                                                              \
      ::TraceComTestFailure(VL_WIDEN(__FILE__), __LINE__, VL_WIDEN(#expr), vl_hr_);     \
      return vl_hr_;                                                                   \
    }                                                                                  \
  } while (0)
