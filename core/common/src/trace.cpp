// Placeholder trace client: scopes record their name, nothing is written.
#include "vlcommon/trace.h"

#include <cstring>

namespace VLTraceNS {

CTraceScope::CTraceScope(const char* name, int level) : m_level(level) {
  std::strncpy(m_name, name ? name : "????", sizeof m_name - 1);
  m_name[sizeof m_name - 1] = 0;
}
CTraceScope::~CTraceScope() = default;
void CTraceScope::Trace(int, const char*, ...) {}
void CTraceScope::TraceW(int, const char*, ...) {}
void CTraceScope::TraceResult(const char*, HRESULT) {}
void CTraceScope::TraceRaw(const char*) {}
void CTraceScope::Log(int, const char*, ...) {}
void SetModuleHandle(const void*) {}
void SetFileSuffix(const char16_t*) {}
void ReleaseOutputs() {}

}  // namespace VLTraceNS

void TraceComTestFailure(const char16_t*, unsigned, const char16_t*, HRESULT) {}
