// A test module with its own copy of the core library: registers message names and
// posts to thread queues through the one platform library of the process.
#include "vlplatform/msgqueue.h"

extern "C" __attribute__((visibility("default"))) UINT VlTestRegister(const WCHAR* name) {
  return RegisterWindowMessageW(name);
}
extern "C" __attribute__((visibility("default"))) BOOL VlTestPost(DWORD tid, UINT msg, WPARAM w) {
  return PostThreadMessageW(tid, msg, w, 0);
}
