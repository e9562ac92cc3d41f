// The multiplexor's end of a device manager in these tests, a reader record and an
// event message.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "remote/vlremotedev/src/vlchnl.h"
#include "vlcommon/datacallback.h"
#include "vlcommon/operevent.h"

namespace vlchnltest {

using Bytes = std::vector<BYTE>;

struct Seen {
  VL_OPER_EVENT header;
  std::vector<VL_EVPARAM> params;
};

// The multiplexor's end: records every event it is given.
class RecordingSink : public vl::ComClass<RecordingSink, IVLDataCallback> {
 public:
  HRESULT OnEvent(const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* params) override {
    std::lock_guard<std::mutex> g(m);
    seen.push_back({*h, std::vector<VL_EVPARAM>(params, params + count)});
    cv.notify_all();
    return S_OK;
  }
  std::vector<Seen> WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(20), [&] { return seen.size() >= n; });
    return seen;
  }
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(seen, {});
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;
};

inline Bytes DeviceRecord(const GUID& id) {
  VLCHNL_DEVICE_CONNECT dc{};
  dc.DeviceInfo.DevUID = id;
  dc.DeviceInfo.dwSensorKind = 2;
  dc.dwXResolution = dc.dwYResolution = 500;
  const BYTE* p = reinterpret_cast<const BYTE*>(&dc);
  return Bytes(p, p + sizeof dc);
}

// A channel message carrying one event.
inline Bytes EventMessage(const VL_OPER_EVENT& header, ULONG count = 0, const VL_EVPARAM* params = nullptr) {
  CVLOperEvent ev(&header, count, params);
  CHeapBlob enc, msg;
  ev.Encode(&enc);
  VlChnlBuildMessage(VLCHNL_MSG_EVENT, &enc, msg);
  return Bytes(msg.pbData, msg.pbData + msg.cbData);
}

}  // namespace vlchnltest
